# The EPICS build of libZephrun: `make` with EPICS_BASE set in configure/RELEASE (or a
# RELEASE.local) installs lib/<arch>/libZephrun.so and .a, include/ and dbd/Zephrun.dbd, the
# device layer, and the example IOC application bin/<arch>/zephrunExample.
# `make runtests` runs the module's tests (ZephrunApp/test).
TOP = .
include $(TOP)/configure/CONFIG

DIRS += configure ZephrunApp zephrunExampleApp iocBoot
ZephrunApp_DEPEND_DIRS = configure
zephrunExampleApp_DEPEND_DIRS = ZephrunApp
iocBoot_DEPEND_DIRS = zephrunExampleApp

include $(TOP)/configure/RULES_TOP
