/* Drives port A's low nibble and mirrors PINSA to the test; once told,
   routes PC2 to INT0 (falling edge) and counts its interrupts. */
#include "ezregs.h"

void int0_isr(void) __interrupt(0)
{
    BOX[3]++;
}

void main(void)
{
    OUTA = 0x05;
    OEA = 0x0F;
    IT0 = 1;
    EX0 = 1;
    EA = 1;
    for (;;) {
        BOX[2] = PINSA;
        if (BOX[0] == 1 && !(PORTCCFG & 0x04)) {
            PORTCCFG = 0x04;
            BOX[1] = 1;
        }
    }
}
