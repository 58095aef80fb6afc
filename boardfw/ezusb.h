/* The AN21xx (EZ-USB) as its 8051 sees it: the special function registers
 * of its DS80C320-like core and the USB, port and I2C registers at
 * 7B40h..7FFFh in external memory. Written from the chip's register map;
 * the isochronous endpoints' registers are left out, since no board of ours
 * uses them.
 *
 * The chip has no P0..P3 ports: its pins are ports A, B and C in the
 * register block (OUTx, PINSx, OEx, PORTxCFG).
 */
#ifndef EXPBORD_EZUSB_H
#define EXPBORD_EZUSB_H

#include <stdint.h>

/* ------------------------------------------------------------------ SFRs */

__sfr __at(0x81) SP;
__sfr __at(0x82) DPL;
__sfr __at(0x83) DPH;
__sfr __at(0x84) DPL1; /* the second data pointer */
__sfr __at(0x85) DPH1;
__sfr __at(0x86) DPS;  /* bit 0 selects DPTR1 */
__sfr __at(0x87) PCON; /* bit 7: SMOD0, bit 0: IDLE */
__sfr __at(0x88) TCON;
__sfr __at(0x89) TMOD;
__sfr __at(0x8A) TL0;
__sfr __at(0x8B) TL1;
__sfr __at(0x8C) TH0;
__sfr __at(0x8D) TH1;
__sfr __at(0x8E) CKCON; /* bits 5..3: T2M T1M T0M (clk/4), bits 2..0: MOVX stretch */
__sfr __at(0x8F) SPC_FNC;
__sfr __at(0x91) EXIF;  /* bit 7: INT5, 6: INT4, 5: INT3 (I2C), 4: INT2 (USB) flags */
__sfr __at(0x92) MPAGE; /* high address byte of MOVX @Ri */
__sfr __at(0x98) SCON0;
__sfr __at(0x99) SBUF0;
__sfr __at(0xA8) IE;
__sfr __at(0xB8) IP;
__sfr __at(0xC0) SCON1;
__sfr __at(0xC1) SBUF1;
__sfr __at(0xC8) T2CON;
__sfr __at(0xCA) RCAP2L;
__sfr __at(0xCB) RCAP2H;
__sfr __at(0xCC) TL2;
__sfr __at(0xCD) TH2;
__sfr __at(0xD0) PSW;
__sfr __at(0xD8) EICON; /* bit 7: SMOD1, bit 5: ERESI, bit 4: RESI, bit 3: INT6 flag */
__sfr __at(0xE0) ACC;
__sfr __at(0xE8) EIE; /* extended interrupt enables */
__sfr __at(0xF0) B;
__sfr __at(0xF8) EIP; /* extended interrupt priorities */

/* SDCC's start-up code and __pdata go through _XPAGE for the page of MOVX
 * @Ri; on this chip that page is MPAGE. */
__sfr __at(0x92) _XPAGE;

/* TCON */
__sbit __at(0x88) IT0;
__sbit __at(0x89) IE0;
__sbit __at(0x8A) IT1;
__sbit __at(0x8B) IE1;
__sbit __at(0x8C) TR0;
__sbit __at(0x8D) TF0;
__sbit __at(0x8E) TR1;
__sbit __at(0x8F) TF1;

/* SCON0 */
__sbit __at(0x98) RI_0;
__sbit __at(0x99) TI_0;
__sbit __at(0x9A) RB8_0;
__sbit __at(0x9B) TB8_0;
__sbit __at(0x9C) REN_0;
__sbit __at(0x9D) SM2_0;
__sbit __at(0x9E) SM1_0;
__sbit __at(0x9F) SM0_0;

/* IE */
__sbit __at(0xA8) EX0;
__sbit __at(0xA9) ET0;
__sbit __at(0xAA) EX1;
__sbit __at(0xAB) ET1;
__sbit __at(0xAC) ES0;
__sbit __at(0xAD) ET2;
__sbit __at(0xAE) ES1;
__sbit __at(0xAF) EA;

/* IP */
__sbit __at(0xB8) PX0;
__sbit __at(0xB9) PT0;
__sbit __at(0xBA) PX1;
__sbit __at(0xBB) PT1;
__sbit __at(0xBC) PS0;
__sbit __at(0xBD) PT2;
__sbit __at(0xBE) PS1;

/* T2CON */
__sbit __at(0xC8) CP_RL2;
__sbit __at(0xC9) C_T2;
__sbit __at(0xCA) TR2;
__sbit __at(0xCB) EXEN2;
__sbit __at(0xCC) TCLK;
__sbit __at(0xCD) RCLK;
__sbit __at(0xCE) EXF2;
__sbit __at(0xCF) TF2;

/* EIE: INT2 is the USB core's interrupt, INT3 the I2C controller's. */
__sbit __at(0xE8) EUSB;
__sbit __at(0xE9) EI2C;
__sbit __at(0xEA) EX4;
__sbit __at(0xEB) EX5;
__sbit __at(0xEC) EX6;

/* EIP */
__sbit __at(0xF8) PUSB;
__sbit __at(0xF9) PI2C;
__sbit __at(0xFA) PX4;
__sbit __at(0xFB) PX5;
__sbit __at(0xFC) PX6;

#define EXIF_USB 0x10 /* INT2's flag: the handler clears it, the chip does not */
#define EXIF_I2C 0x20
#define CKCON_T0M 0x08 /* timer 0 at clk/4 instead of clk/12 */
#define CKCON_T1M 0x10
#define CKCON_T2M 0x20
#define TMOD_T0_16BIT 0x01
#define TMOD_T1_16BIT 0x10

/* ------------------------------------------------ the USB register block */

/* Bulk endpoint buffers, 64 bytes each, at a stride of 128 bytes from
 * OUT7BUF. EP0's share the scheme: OUT0BUF, IN0BUF. */
__xdata __at(0x7B40) volatile uint8_t OUT7BUF[64];
__xdata __at(0x7B80) volatile uint8_t IN7BUF[64];
__xdata __at(0x7BC0) volatile uint8_t OUT6BUF[64];
__xdata __at(0x7C00) volatile uint8_t IN6BUF[64];
__xdata __at(0x7C40) volatile uint8_t OUT5BUF[64];
__xdata __at(0x7C80) volatile uint8_t IN5BUF[64];
__xdata __at(0x7CC0) volatile uint8_t OUT4BUF[64];
__xdata __at(0x7D00) volatile uint8_t IN4BUF[64];
__xdata __at(0x7D40) volatile uint8_t OUT3BUF[64];
__xdata __at(0x7D80) volatile uint8_t IN3BUF[64];
__xdata __at(0x7DC0) volatile uint8_t OUT2BUF[64];
__xdata __at(0x7E00) volatile uint8_t IN2BUF[64];
__xdata __at(0x7E40) volatile uint8_t OUT1BUF[64];
__xdata __at(0x7E80) volatile uint8_t IN1BUF[64];
__xdata __at(0x7EC0) volatile uint8_t OUT0BUF[64];
__xdata __at(0x7F00) volatile uint8_t IN0BUF[64];

/* CPU control: bit 0 holds the 8051 (the host's to write). */
__xdata __at(EXPBORD_CPUCS_ADDRESS) volatile uint8_t CPUCS;

/* Ports A, B and C: alternate functions, output latches, pin levels,
 * output enables. */
__xdata __at(0x7F93) volatile uint8_t PORTACFG;
__xdata __at(0x7F94) volatile uint8_t PORTBCFG;
__xdata __at(0x7F95) volatile uint8_t PORTCCFG;
__xdata __at(0x7F96) volatile uint8_t OUTA;
__xdata __at(0x7F97) volatile uint8_t OUTB;
__xdata __at(0x7F98) volatile uint8_t OUTC;
__xdata __at(0x7F99) volatile uint8_t PINSA;
__xdata __at(0x7F9A) volatile uint8_t PINSB;
__xdata __at(0x7F9B) volatile uint8_t PINSC;
__xdata __at(0x7F9C) volatile uint8_t OEA;
__xdata __at(0x7F9D) volatile uint8_t OEB;
__xdata __at(0x7F9E) volatile uint8_t OEC;

/* I2C controller. */
__xdata __at(0x7FA5) volatile uint8_t I2CS;
__xdata __at(0x7FA6) volatile uint8_t I2DAT;

/* USB interrupts: the autovector, the request bits (write 1 to clear),
 * their enables, and the autovector enable. */
__xdata __at(0x7FA8) volatile uint8_t IVEC;
__xdata __at(0x7FA9) volatile uint8_t IN07IRQ;
__xdata __at(0x7FAA) volatile uint8_t OUT07IRQ;
__xdata __at(0x7FAB) volatile uint8_t USBIRQ;
__xdata __at(0x7FAC) volatile uint8_t IN07IEN;
__xdata __at(0x7FAD) volatile uint8_t OUT07IEN;
__xdata __at(0x7FAE) volatile uint8_t USBIEN;
__xdata __at(0x7FAF) volatile uint8_t USBBAV;

/* Endpoint control and byte counts. INnCS/INnBC follow IN1CS in pairs,
 * OUTnCS/OUTnBC follow OUT1CS. Writing a byte count arms the endpoint:
 * the buffer then belongs to the USB side until the host has taken (IN)
 * or filled (OUT) it. */
__xdata __at(0x7FB4) volatile uint8_t EP0CS;
__xdata __at(0x7FB5) volatile uint8_t IN0BC;
__xdata __at(0x7FB6) volatile uint8_t IN1CS;
__xdata __at(0x7FB7) volatile uint8_t IN1BC;
__xdata __at(0x7FB8) volatile uint8_t IN2CS;
__xdata __at(0x7FB9) volatile uint8_t IN2BC;
__xdata __at(0x7FBA) volatile uint8_t IN3CS;
__xdata __at(0x7FBB) volatile uint8_t IN3BC;
__xdata __at(0x7FBC) volatile uint8_t IN4CS;
__xdata __at(0x7FBD) volatile uint8_t IN4BC;
__xdata __at(0x7FBE) volatile uint8_t IN5CS;
__xdata __at(0x7FBF) volatile uint8_t IN5BC;
__xdata __at(0x7FC0) volatile uint8_t IN6CS;
__xdata __at(0x7FC1) volatile uint8_t IN6BC;
__xdata __at(0x7FC2) volatile uint8_t IN7CS;
__xdata __at(0x7FC3) volatile uint8_t IN7BC;
__xdata __at(0x7FC5) volatile uint8_t OUT0BC;
__xdata __at(0x7FC6) volatile uint8_t OUT1CS;
__xdata __at(0x7FC7) volatile uint8_t OUT1BC;
__xdata __at(0x7FC8) volatile uint8_t OUT2CS;
__xdata __at(0x7FC9) volatile uint8_t OUT2BC;
__xdata __at(0x7FCA) volatile uint8_t OUT3CS;
__xdata __at(0x7FCB) volatile uint8_t OUT3BC;
__xdata __at(0x7FCC) volatile uint8_t OUT4CS;
__xdata __at(0x7FCD) volatile uint8_t OUT4BC;
__xdata __at(0x7FCE) volatile uint8_t OUT5CS;
__xdata __at(0x7FCF) volatile uint8_t OUT5BC;
__xdata __at(0x7FD0) volatile uint8_t OUT6CS;
__xdata __at(0x7FD1) volatile uint8_t OUT6BC;
__xdata __at(0x7FD2) volatile uint8_t OUT7CS;
__xdata __at(0x7FD3) volatile uint8_t OUT7BC;

/* The control/status register of bulk endpoint n (1..7). */
#define EZ_INCS(n) ((&IN1CS)[2 * ((n)-1)])
#define EZ_OUTCS(n) ((&OUT1CS)[2 * ((n)-1)])

/* Setup data pointer: writing SUDPTRL sends the descriptor there as the
 * data stage of the current request, in packets, without the 8051. */
__xdata __at(0x7FD4) volatile uint8_t SUDPTRH;
__xdata __at(0x7FD5) volatile uint8_t SUDPTRL;
__xdata __at(0x7FD6) volatile uint8_t USBCS;
__xdata __at(0x7FD7) volatile uint8_t TOGCTL;
__xdata __at(0x7FD8) volatile uint8_t USBFRAMEL;
__xdata __at(0x7FD9) volatile uint8_t USBFRAMEH;
__xdata __at(0x7FDB) volatile uint8_t FNADDR;
__xdata __at(0x7FDD) volatile uint8_t USBPAIR;
__xdata __at(0x7FDE) volatile uint8_t IN07VAL;  /* bit n: IN endpoint n answers */
__xdata __at(0x7FDF) volatile uint8_t OUT07VAL; /* bit n: OUT endpoint n answers */
__xdata __at(0x7FE2) volatile uint8_t FASTXFR;
__xdata __at(0x7FE3) volatile uint8_t AUTOPTRH;
__xdata __at(0x7FE4) volatile uint8_t AUTOPTRL;
__xdata __at(0x7FE5) volatile uint8_t AUTODATA;
__xdata __at(0x7FE8) volatile uint8_t SETUPDAT[8]; /* the last SETUP packet */

/* CPUCS */
#define CPUCS_8051RES 0x01
#define CPUCS_CLK24OE 0x02

/* EP0CS: a write of HSNAK (1) ends the status stage's NAKs; EP0STALL stays
 * until the next SETUP. */
#define EP0CS_STALL 0x01
#define EP0CS_HSNAK 0x02
#define EP0CS_IN0BSY 0x04
#define EP0CS_OUT0BSY 0x08

/* INnCS, OUTnCS */
#define EPCS_STALL 0x01
#define EPCS_BUSY 0x02

/* IN07IRQ, OUT07IRQ, IN07IEN, OUT07IEN, IN07VAL, OUT07VAL: bit n is
 * endpoint n (a request bit is cleared by writing it 1). */
#define EP_BIT(n) (1u << (n))

/* PORTxCFG: the pins whose alternate functions the boards use (1: the
 * function's, 0: the port's). */
#define PORTCCFG_INT0 0x04 /* PC2 is INT0# */
#define PORTCCFG_INT1 0x08 /* PC3 is INT1# */

/* bmRequestType of vendor requests to the device. */
#define REQUEST_VENDOR_OUT 0x40
#define REQUEST_VENDOR_IN 0xC0

/* USBIRQ, USBIEN */
#define USBIRQ_SUDAV 0x01 /* SETUP data in SETUPDAT */
#define USBIRQ_SOF 0x02
#define USBIRQ_SUTOK 0x04
#define USBIRQ_SUSP 0x08
#define USBIRQ_URES 0x10 /* bus reset */

/* USBBAV */
#define USBBAV_AVEN 0x01 /* autovectoring: IVEC patches INT2's LJMP */

/* USBCS: DISCOE drives the pull-up; DISCON set takes it off the bus. With
 * RENUM clear the chip's own core answers control requests. */
#define USBCS_SIGRSUME 0x01
#define USBCS_RENUM 0x02
#define USBCS_DISCOE 0x04
#define USBCS_DISCON 0x08
#define USBCS_WAKESRC 0x80

/* TOGCTL: select an endpoint (number, IO = IN), then write R or S with the
 * same selection to reset or set its data toggle; Q reads it. */
#define TOGCTL_IO 0x10
#define TOGCTL_R 0x20
#define TOGCTL_S 0x40
#define TOGCTL_Q 0x80

/* I2CS */
#define I2CS_DONE 0x01
#define I2CS_ACK 0x02
#define I2CS_BERR 0x04
#define I2CS_LASTRD 0x20
#define I2CS_STOP 0x40
#define I2CS_START 0x80

/* IVEC values, INT2's jump table offsets: USB events, then EP0 IN, EP0 OUT,
 * EP1 IN, ... EP7 OUT at 18h + 4 * (2 * n + out). */
#define IVEC_SUDAV 0x00
#define IVEC_SOF 0x04
#define IVEC_SUTOK 0x08
#define IVEC_SUSPEND 0x0C
#define IVEC_USBRESET 0x10

#endif
