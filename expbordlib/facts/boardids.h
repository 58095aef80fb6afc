/* What the host programs, the virtual board and the boards' firmware must
 * agree on, in one place: plain defines, so that SDCC's C and the C++ code
 * read the same header (boardfw/sdcc.cmake puts this folder on SDCC's
 * include path, and the boardfacts library on the C++ one). */
#ifndef EXPBORD_BOARDIDS_H
#define EXPBORD_BOARDIDS_H

/* Anchor Chips' vendor ID, under which the chip comes up unprogrammed
 * (2131h) and our images enumerate (docs/board.md says whose the numbers are). */
#define EXPBORD_VENDOR_ID 0x0547
#define EXPBORD_CHIP_PRODUCT_ID 0x2131
#define EXPBORD_PLAYER_PRODUCT_ID 0x7E50
#define EXPBORD_JOG_PRODUCT_ID 0x7E51
#define EXPBORD_LOOP_PRODUCT_ID 0x7E57 /* the loopback test image */

/* The vendor request (host to device, wValue's low byte) that sets the LEDs. */
#define EXPBORD_LEDS_REQUEST 0xB1

/* The AN21xx's CPUCS: bit 0 holds the 8051 in reset; only the chip's own
 * firmware-load request (A0h) reaches it from the host. */
#define EXPBORD_CPUCS_ADDRESS 0x7F92
#define EXPBORD_FIRMWARE_LOAD_REQUEST 0xA0

#endif
