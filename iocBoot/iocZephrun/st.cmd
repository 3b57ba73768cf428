# zephrunIoc start-up: the driver, its report, and the self-test against a device
# at 127.0.0.1 (the demo's simulator).
dbLoadDatabase("../../ZephrunApp/src/Zephrun.dbd")
Zephrun_registerRecordDeviceDriver(pdbbase)
iocInit
dbior drvZephrun 1
ZPR_Test 127.0.0.1
