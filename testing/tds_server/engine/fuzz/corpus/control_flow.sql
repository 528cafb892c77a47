create table t (k int primary key, v varchar(10) null)
declare @i int, @s varchar(32)
set @i = 0 set @s = 'sp'
again: set @i = @i + 1 if @i < 3 goto again
begin tran named_t
save tran @s
begin try
  insert t values (1, 'a') insert t values (1, 'b')
end try
begin catch
  select error_number(), error_message(), error_line(), xact_state()
  if xact_state() = -1 rollback else rollback tran sp
end catch
raiserror('%d of %5.2s %x %%', 10, 1, @i, 'abc', 255) with nowait, seterror
raiserror 50001 'old'
merge into t as tgt using (select 2 as k, 'x' as v) as src (k, v) on tgt.k = src.k
when matched and src.v = 'y' then delete when matched then update set v = src.v
when not matched by target then insert (k, v) values (src.k, default)
when not matched by source then delete;
if @@trancount > 0 commit tran
goto done
bulk insert t from 'f.txt' with (firstrow = 2, order (k asc))
done: select @i
