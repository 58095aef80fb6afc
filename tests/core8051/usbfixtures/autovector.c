/* Takes USB interrupts through the autovector: INT2's LJMP lands in the
   jump table at 1A00h, one handler per source, each logging its own IVEC
   value and clearing EXIF's flag and its request bit. */
#include "ezregs.h"

static void log(unsigned char what)
{
    BOX[16 + BOX[8]] = what;
    BOX[8]++;
}

void sudav_isr(void) __interrupt
{
    log(0x00);
    EXIF &= ~bmINT2;
    USBIRQ = bmSUDAV;
}

void sof_isr(void) __interrupt
{
    log(0x04);
    EXIF &= ~bmINT2;
    USBIRQ = bmSOF;
}

void ures_isr(void) __interrupt
{
    log(0x10);
    EXIF &= ~bmINT2;
    USBIRQ = bmURES;
}

void ep1out_isr(void) __interrupt
{
    log(0x24);
    EXIF &= ~bmINT2;
    OUT07IRQ = 0x02;
}

void ep2in_isr(void) __interrupt
{
    log(0x28);
    EXIF &= ~bmINT2;
    IN07IRQ = 0x04;
}

void ep2out_isr(void) __interrupt
{
    log(0x2C);
    EXIF &= ~bmINT2;
    OUT07IRQ = 0x04;
}

void other_isr(void) __interrupt
{
    log(0xEE);
    EXIF &= ~bmINT2;
    USBIRQ = 0xFF;
    IN07IRQ = 0xFF;
    OUT07IRQ = 0xFF;
}

/* clang-format off */
void table(void) __naked
{
    __asm
    .area VEC43 (ABS,CODE)
    .org 0x0043
    ljmp 0x1A00
    .area JTAB (ABS,CODE)
    .org 0x1A00
    ljmp _sudav_isr   ; 00 SUDAV
    .db 0
    ljmp _sof_isr     ; 04 SOF
    .db 0
    ljmp _other_isr   ; 08 SUTOK
    .db 0
    ljmp _other_isr   ; 0C suspend
    .db 0
    ljmp _ures_isr    ; 10 bus reset
    .db 0
    ljmp _other_isr   ; 14
    .db 0
    ljmp _other_isr   ; 18 EP0 IN
    .db 0
    ljmp _other_isr   ; 1C EP0 OUT
    .db 0
    ljmp _other_isr   ; 20 EP1 IN
    .db 0
    ljmp _ep1out_isr  ; 24 EP1 OUT
    .db 0
    ljmp _ep2in_isr   ; 28 EP2 IN
    .db 0
    ljmp _ep2out_isr  ; 2C EP2 OUT
    .db 0
    .area CSEG (CODE)
    __endasm;
}
/* clang-format on */

void main(void)
{
    USBCS |= bmRENUM;
    OUT1BC = 0;
    OUT2BC = 0;
    IN2BUF[0] = 0x42;
    IN2BC = 1;
    USBIEN = bmSUDAV | bmSOF | bmURES;
    IN07IEN = 0x04;
    OUT07IEN = 0x06;
    USBBAV = bmAVEN;
    EIE |= bmEUSB;
    EA = 1;
    BOX[1] = 1;
    for (;;)
        ;
}
