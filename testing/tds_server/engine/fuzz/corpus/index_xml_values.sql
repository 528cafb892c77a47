create unique nonclustered index ix_a on t (a desc, b) include (c) where b is not null with (pad_index = on, fillfactor = 90, data_compression = page on partitions (1 to 2)) on [primary]
create clustered index ix_c on t (a) with fillfactor = 80, pad_index, drop_existing
alter index all on t rebuild partition = all with (online = off, maxdop = 1)
alter index ix_a on dbo.t reorganize with (lob_compaction = on)
alter index ix_a on t set (allow_page_locks = off)
create table k (a int not null primary key nonclustered with (fillfactor = 90) on [primary], b int unique with fillfactor = 70, constraint pk unique (b) with fillfactor = 80)
declare @x xml(content dbo.s), @v int
select @v = @x.value('(/a)[1]', 'int') where @x.exist('/a') = 1
set @x.modify('delete /a')
select n.c.value('.', 'int'), t.doc.query('/a') from t cross apply t.doc.nodes('/a') as n (c) cross apply @x.nodes('/b') m(d)
select * from ::fn_listextendedproperty(null, 'schema', 'dbo', default, default, default, default)
select * from (values (1, 'a'), (2, 'b')) as v (a, b) join (values (1)) w (a) on w.a = v.a
exec sp_help 't' with recompile
create fulltext index on t (a) key index pk on ftc
begin dialog conversation @h from service [a] to service 'b' on contract [c] with encryption = off
waitfor (receive top (1) @h = conversation_handle, @m = message_body from q), timeout 500
begin end conversation @h with cleanup end
