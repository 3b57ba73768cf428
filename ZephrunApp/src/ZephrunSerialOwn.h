/* Serial settings for the terminal: internal, not exported. */
#ifndef INC_ZephrunSerialOwn_H
#define INC_ZephrunSerialOwn_H

#include <termios.h>

#include "ZephrunLinkOwn.h"

/* The terminal's speed constant for a baud: false for one it cannot be set to. */
ZPR_OWN bool zprSerialSpeed(unsigned baud, speed_t *constant);

#endif
