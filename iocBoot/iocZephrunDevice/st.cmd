# The stock softIoc with the device layer and the example database, against a device at
# 127.0.0.1:502 (the demo's simulator). From this directory, after make at the top:
#     softIoc st.cmd
< envPaths
dlload $(TOP)/lib/$(ARCH)/libZephrun.so
dlload $(TOP)/lib/$(ARCH)/libdevZephrun.so
dbLoadDatabase $(TOP)/dbd/Zephrun.dbd
dbLoadDatabase $(TOP)/dbd/devZephrun.dbd
Zephrun_registerRecordDeviceDriver pdbbase
devZephrun_registerRecordDeviceDriver pdbbase

# The link "sim": unit 1, every transaction within 2 s; and what it polls.
ZPR_LinkConfigure sim 127.0.0.1 502 1 2
ZPR_PollConfigure sim 3 0 24 200
ZPR_PollConfigure sim 4 0 10 500
ZPR_PollConfigure sim 1 0 16 200
ZPR_PollConfigure sim 2 0 16 500

dbLoadRecords $(TOP)/db/zephrunExample.db "P=ZPR:,L=sim"
iocInit
