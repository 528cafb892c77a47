declare @t table (a int not null primary key, b varchar(10) default 'x', c int identity(1, 1), unique (b), check (a > 0))
declare @n int, @k varchar(20), @c cursor
insert into @t (a) values (1), (2)
insert @t (a, b) select 3, 'y'
update x set b = 'z' from @t x join @t y on x.a = y.a where x.a = 1
delete from @t where a = 2
select identity(int, 10, 5) as id, a, b into #w from @t order by a
select * into t_copy from #w where 1 = 0
insert #w (a, b) exec ('select 7, ''q''')
insert into #w (a, b) exec sp_executesql N'select @p, ''r''', N'@p int', @p = 8
declare c cursor local scroll static for select b from #w order by id for read only
open c
fetch last from c into @k
fetch absolute 2 from c
fetch relative -1 from global c into @k
while @@fetch_status = 0 begin fetch next from c into @k end
select @@cursor_rows
close c deallocate c
declare d insensitive cursor for select a from #w for update of a
set @c = cursor forward_only for select a from #w
open @c fetch next from @c into @n
update #w set b = 'u' where current of @c
delete #w where current of @c
close @c deallocate @c
