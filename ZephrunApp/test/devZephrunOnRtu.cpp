// Links the family tables with their links on RTU, each on a pseudo-terminal of the test's own.
#include "devZephrunTestTables.h"

const zephrunTest::LineKind zephrunTest::lineKind = zephrunTest::onRtu;
