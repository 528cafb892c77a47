select v from dbo.fn_split('a,b', ',') x join t_item i on i.item_no = x.v
select * from t_item (nolock)
declare @r table (v varchar(10)) insert @r select * from fn_rows()
