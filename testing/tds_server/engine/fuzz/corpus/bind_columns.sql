create trigger tr_fz on t_item for update as
if update(name)
  update t set name = i.name from t_item t join inserted i on i.id = t.id
  where exists (select 1 from t_sys_system s where s.sys_var_id = t.item_no and other2 = i.id)
select d.n, (select count(*) from deleted) from (select name as n from t_item) d order by n
delete x from t_item x join t_sys_system s on s.other2 = x.id where s.nope = datediff(day, getdate(), other4)
