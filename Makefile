# The EPICS build of libZephrun: `make` with EPICS_BASE set in configure/RELEASE (or a
# RELEASE.local) installs lib/<arch>/libZephrun.so and .a, include/ and dbd/Zephrun.dbd.
TOP = .
include $(TOP)/configure/CONFIG

DIRS += configure ZephrunApp iocBoot
ZephrunApp_DEPEND_DIRS = configure
iocBoot_DEPEND_DIRS = ZephrunApp

include $(TOP)/configure/RULES_TOP
