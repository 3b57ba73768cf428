dbLoadDatabase ../../dbd/myIoc.dbd
myIoc_registerRecordDeviceDriver pdbbase
ZPR_LinkConfigure sim 127.0.0.1 502 1 2
ZPR_PollConfigure sim 3 0 10 100
dbLoadRecords ../../zephrunApp.db
iocInit
dbior drvZephrun 1
ZPR_Test 127.0.0.1
dbior devZephrun 0
