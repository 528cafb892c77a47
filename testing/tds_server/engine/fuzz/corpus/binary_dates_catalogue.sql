create table t_pic (k varchar(10) primary key, p image null, s varbinary(max) null, h binary(4) null, d datetime2(3) null, z datetimeoffset(0) null, g uniqueidentifier default newid(), r real null, m smallmoney null, v sql_variant null)
insert t_pic (k, p, s, h, d, z, r, m, v) values ('a', 0xFFD8, 0x0102, 0x01, 'Sep 11 2001 10:00AM', '2001-09-11 10:00 +08:00', 1.5, 12.34, 5)
set dateformat dmy set datefirst 1 set language British
select convert(varchar(30), d, 121), datepart(dw, d), dateadd(year, 1, z), datediff(hour, d, z), convert(varchar(20), p, 1), cast(h as int) from t_pic
set rowcount 1 set textsize 2 select s, cast(replicate(cast('ab' as varchar(max)), 10) as varchar(max)) from t_pic set rowcount 0 set textsize 0
set fmtonly on select * from t_pic set fmtonly off
exec sp_columns 't_pic' exec sp_tables '%', @table_type = "'TABLE'" exec sp_datatype_info 0, 3 exec sp_pkeys 't_pic'
select cast('2001-02-30' as date), cast('NaN' as float), cast(0x0102 as uniqueidentifier)
