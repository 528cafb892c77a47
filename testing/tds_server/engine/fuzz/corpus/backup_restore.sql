backup database suite to disk = N'suite.bak' with init, checksum, name = N'full', stats = 50
restore verifyonly from disk = 'suite.bak' with file = 1
restore headeronly from disk = 'suite.bak'
restore filelistonly from disk = 'suite.bak'
use master
restore database copy from disk = 'suite.bak' with move 'suite' to 'c.mdf', move 'suite_log' to 'c.ldf', norecovery
restore database copy with recovery
restore database suite from disk = 'suite.bak' with replace
use suite
select count(*) from sys.master_files
