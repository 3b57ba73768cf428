// Links the family tables with their links on RTU over TCP, as through a terminal server.
#include "devZephrunTestTables.h"

const zephrunTest::LineKind zephrunTest::lineKind = zephrunTest::onRtuTcp;
