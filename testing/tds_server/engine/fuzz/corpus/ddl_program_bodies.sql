create table t_p (a int not null, b varchar(10) null)
go
create procedure up_p @a int, @b as varchar(2) = '01' as begin insert t_p (a, b) values (@a, @b) if @a > 0 update t_p set b = @b where a = @a end
go
create procedure up_q as insert t_p (a, nope) values (1, 2)
go
create trigger tr_p on t_p for insert, update as if update(b) update t_p set a = 0 where a in (select a from inserted)
go
create function fn_p (@a int) returns int with encryption as begin return (select count(*) from t_p where a = @a) end
go
create procedure up_c as declare c cursor for select a from t_p open c close c deallocate c
