/* The USB engine's registers as the fixtures use them, written for these
   tests from the chip's register map. */
#ifndef EZREGS_H
#define EZREGS_H

#define XREG(name, address) __xdata __at(address) volatile unsigned char name

__xdata __at(0x7E00) volatile unsigned char IN2BUF[64];
__xdata __at(0x7E40) volatile unsigned char OUT1BUF[64];
__xdata __at(0x7DC0) volatile unsigned char OUT2BUF[64];
__xdata __at(0x7EC0) volatile unsigned char OUT0BUF[64];
__xdata __at(0x7F00) volatile unsigned char IN0BUF[64];

XREG(PORTCCFG, 0x7F95);
XREG(OUTA, 0x7F96);
XREG(OUTB, 0x7F97);
XREG(PINSA, 0x7F99);
XREG(PINSB, 0x7F9A);
XREG(OEA, 0x7F9C);
XREG(OEB, 0x7F9D);
XREG(I2CS, 0x7FA5);
XREG(I2DAT, 0x7FA6);
XREG(IVEC, 0x7FA8);
XREG(IN07IRQ, 0x7FA9);
XREG(OUT07IRQ, 0x7FAA);
XREG(USBIRQ, 0x7FAB);
XREG(IN07IEN, 0x7FAC);
XREG(OUT07IEN, 0x7FAD);
XREG(USBIEN, 0x7FAE);
XREG(USBBAV, 0x7FAF);
XREG(EP0CS, 0x7FB4);
XREG(IN0BC, 0x7FB5);
XREG(IN2CS, 0x7FB8);
XREG(IN2BC, 0x7FB9);
XREG(OUT0BC, 0x7FC5);
XREG(OUT1CS, 0x7FC6);
XREG(OUT1BC, 0x7FC7);
XREG(OUT2CS, 0x7FC8);
XREG(OUT2BC, 0x7FC9);
XREG(SUDPTRH, 0x7FD4);
XREG(SUDPTRL, 0x7FD5);
XREG(USBCS, 0x7FD6);
XREG(TOGCTL, 0x7FD7);
__xdata __at(0x7FE8) volatile unsigned char SETUPDAT[8];

__sfr __at(0x91) EXIF;
__sfr __at(0xA8) IE;
__sfr __at(0xE8) EIE;
__sfr __at(0x88) TCON;
__sbit __at(0xAF) EA;
__sbit __at(0xA8) EX0;
__sbit __at(0x88) IT0;

#define bmSUDAV 0x01
#define bmSOF 0x02
#define bmSUTOK 0x04
#define bmURES 0x10
#define bmEPSTALL 0x01
#define bmHSNAK 0x02
#define bmIN0BSY 0x04
#define bmOUT0BSY 0x08
#define bmEPBUSY 0x02
#define bmAVEN 0x01
#define bmRENUM 0x02
#define bmDISCOE 0x04
#define bmDISCON 0x08
#define bmI2START 0x80
#define bmI2DONE 0x01
#define bmI2ACK 0x02
#define bmEUSB 0x01 /* EIE */
#define bmEI2C 0x02 /* EIE */
#define bmINT2 0x10 /* EXIF */
#define bmINT3 0x20 /* EXIF */

/* What a fixture and its test share: the test writes commands at BOX[0],
   the fixture reports from BOX[1] up. Above the fixtures' own data. */
__xdata __at(0x1F00) volatile unsigned char BOX[256];

#endif
