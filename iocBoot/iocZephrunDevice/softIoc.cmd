# The same IOC in base's stock softIoc, which loads the libraries and their dbd files itself.
# From this directory, after make at the top:
#     softIoc softIoc.cmd
< envPaths
dlload $(TOP)/lib/$(ARCH)/libZephrun.so
dlload $(TOP)/lib/$(ARCH)/libdevZephrun.so
dbLoadDatabase $(TOP)/dbd/Zephrun.dbd
dbLoadDatabase $(TOP)/dbd/devZephrun.dbd
Zephrun_registerRecordDeviceDriver pdbbase
devZephrun_registerRecordDeviceDriver pdbbase

< zephrunDevice.cmd
iocInit
