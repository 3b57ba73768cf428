// Links the family tables with their links on Modbus/TCP.
#include "devZephrunTestTables.h"

const zephrunTest::LineKind zephrunTest::lineKind = zephrunTest::onTcp;
