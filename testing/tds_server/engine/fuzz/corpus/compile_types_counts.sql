declare @a int, @b u_item_no, @c date, @t table (a uniqueidentifier, b u_nosuch)
select cast(1 as numeric(5,2)), convert(u_nosuch, 'x')
insert t (a, b) values (1), (2, 3)
insert t values (1, 2), (3)
insert t (a, b) select a from t
create procedure p as declare @x u_nosuch create table #w (a int, b nosuch) insert t values (1)
select a, count(*) from t group by b having max(c) > 0 order by d
select sum(max(a)), (select count(*) from t x where x.a = t.a) from t
