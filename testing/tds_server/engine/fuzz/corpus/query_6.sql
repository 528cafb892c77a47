select 1 /* a /* b */ c */ + 1 -- x
 + 'it''s'