/* Stand-in for EPICS dbBase.h: the database; its content belongs to the IOC core. */
#ifndef INC_dbBase_H
#define INC_dbBase_H

struct dbBase;

#endif
