dbLoadDatabase ../../dbd/zephrunApp.dbd
zephrunApp_registerRecordDeviceDriver pdbbase
iocInit
dbior drvZephrun 1
ZPR_Test 127.0.0.1
