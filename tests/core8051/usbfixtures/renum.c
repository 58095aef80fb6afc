/* Leaves the bus when the test says go, takes over the control endpoint
   (RENUM) and comes back a while later with its own device descriptor.
   Logs every request it sees. */
#include "ezregs.h"

static __code unsigned char device[18] = {18,   1,    0x10, 0x01, 0xFF, 0xFF, 0xFF, 64, 0x34,
                                          0x12, 0x78, 0x56, 0x01, 0x00, 0,    0,    0,  1};

void main(void)
{
    unsigned int wait;
    unsigned char n = 0;
    while (!BOX[0])
        ;
    USBCS |= bmDISCON;
    USBCS |= bmRENUM;
    for (wait = 0; wait < 500; ++wait)
        BOX[2] = USBCS;
    USBCS &= ~bmDISCON;
    BOX[1] = 1;
    for (;;) {
        if (!(USBIRQ & bmSUDAV))
            continue;
        USBIRQ = bmSUDAV | bmSUTOK;
        BOX[16 + n] = SETUPDAT[1];
        if (SETUPDAT[0] == 0x80 && SETUPDAT[1] == 6 && SETUPDAT[3] == 1) {
            SUDPTRH = (unsigned short)device >> 8;
            SUDPTRL = (unsigned short)device & 0xFF;
            EP0CS = bmHSNAK;
        } else {
            EP0CS = bmEPSTALL | bmHSNAK;
        }
        BOX[8] = ++n;
    }
}
