begin tran
insert t_sys_system (sys_var_id, sys_var_value) values ('K1', '1'), ('UPGRADE_DATE', 'dup')
update t_sys_system set sys_var_value = '2' where sys_var_id = 'k1 '
delete from t_sys_system where sys_var_id = 'K1' and sys_var_value = '2'
declare @k varchar(30) set @k = 'upgrade_date'
update t_sys_system set sys_var_value = null where sys_var_id = @k
delete t_sys_system where sys_var_id = @k
insert t_sys_system (sys_var_id) values ('UPGRADE_DATE')
commit
