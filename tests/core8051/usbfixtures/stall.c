/* Stalls EP0 on request 33h, answers 34h with two bytes, and keeps EP2 IN
   and OUT armed but stalled until request 35h lifts both. */
#include "ezregs.h"

void main(void)
{
    unsigned char n = 0;
    USBCS |= bmRENUM;
    IN2BUF[0] = 0x77;
    IN2BC = 1;
    OUT2BC = 0;
    IN2CS = bmEPSTALL;
    OUT2CS = bmEPSTALL;
    BOX[2] = IN2CS;
    BOX[3] = OUT2CS;
    BOX[1] = 1;
    for (;;) {
        if (!(USBIRQ & bmSUDAV))
            continue;
        USBIRQ = bmSUDAV | bmSUTOK;
        if (SETUPDAT[1] == 0x34) {
            IN0BUF[0] = 0xAB;
            IN0BUF[1] = 0xCD;
            IN0BC = 2;
            EP0CS = bmHSNAK;
        } else if (SETUPDAT[1] == 0x35) {
            IN2CS = 0;
            OUT2CS = 0;
            BOX[4] = IN2CS;
            BOX[5] = OUT2CS;
            EP0CS = bmHSNAK;
        } else {
            EP0CS = bmEPSTALL | bmHSNAK;
        }
        BOX[8] = ++n;
    }
}
