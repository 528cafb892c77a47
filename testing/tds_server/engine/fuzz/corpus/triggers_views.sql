if object_id('tr_fz') is null exec('create trigger tr_fz on t_item after insert, update, delete as begin declare @c int = @@rowcount if update(name) select @c, columns_updated() insert t_sys_system (sys_var_id, sys_var_value) select ''t'' + cast(id as varchar) + name, name from inserted where name is not null end')
if object_id('v_fz') is null exec('create view v_fz (no, nm) as select item_no, name from t_item')
insert v_fz values ('b1', 'b') update v_fz set nm = 'c' where no = 'b1' delete v_fz where no = 'b1'
disable trigger tr_fz on t_item enable trigger all on t_item alter table t_item disable trigger tr_fz
select * from v_fz v join t_sys_system s on s.sys_var_value = v.nm where v.no like 'b%'
