#!../../bin/linux-x86_64/zephrunExample
# The example IOC application with the device layer and the example database. From this
# directory, after make at the top:
#     ./st.cmd                                      (linux-x86_64)
#     ../../bin/linux-x86/zephrunExample st.cmd     (any other architecture, here linux-x86)
< envPaths
dbLoadDatabase $(TOP)/dbd/zephrunExample.dbd
zephrunExample_registerRecordDeviceDriver pdbbase

< zephrunDevice.cmd
iocInit
