/* Answers control requests itself (RENUM): a device descriptor through
   IN0BUF, configuration and string descriptors through SUDPTR, vendor
   requests with two IN packets and with an OUT data stage; anything else
   stalls. Each status stage waits until the test has counted the request
   in BOX[0]. */
#include "ezregs.h"

static __code unsigned char device[18] = {18,   1,    0x10, 0x01, 0xFF, 0xFF, 0xFF, 64, 0x34,
                                          0x12, 0x78, 0x56, 0x01, 0x00, 0,    0,    0,  1};
/* 67 bytes: a configuration, one interface, seven endpoints. */
static __code unsigned char config[67] = {
    9,    2, 67, 0,    1,    1,  0,  0x80, 50, 9,  4,    0,    0,  7, 0xFF, 0xFF, 0xFF,
    0,    7, 5,  0x81, 2,    64, 0,  0,    7,  5,  0x01, 2,    64, 0, 0,    7,    5,
    0x82, 2, 64, 0,    0,    7,  5,  0x02, 2,  64, 0,    0,    7,  5, 0x83, 2,    64,
    0,    0, 7,  5,    0x03, 2,  64, 0,    0,  7,  5,    0x84, 3,  8, 0,    10};
static __code unsigned char string1[6] = {6, 3, 'o', 0, 'k', 0};

static void point(__code unsigned char* p)
{
    SUDPTRH = (unsigned short)p >> 8;
    SUDPTRL = (unsigned short)p & 0xFF;
}

void main(void)
{
    unsigned char i, k, n = 0, len;
    USBCS |= bmRENUM;
    for (;;) {
        if (!(USBIRQ & bmSUDAV))
            continue;
        BOX[9] = USBIRQ;
        BOX[10] = EP0CS;
        for (i = 0; i < 8; ++i)
            BOX[16 + i] = SETUPDAT[i];
        USBIRQ = bmSUDAV | bmSUTOK;
        if (SETUPDAT[0] == 0x80 && SETUPDAT[1] == 6 && SETUPDAT[3] == 1) {
            len = SETUPDAT[7] || SETUPDAT[6] > 18 ? 18 : SETUPDAT[6];
            for (i = 0; i < len; ++i)
                IN0BUF[i] = device[i];
            IN0BC = len;
        } else if (SETUPDAT[0] == 0x80 && SETUPDAT[1] == 6 && SETUPDAT[3] == 2) {
            point(config);
        } else if (SETUPDAT[0] == 0x80 && SETUPDAT[1] == 6 && SETUPDAT[3] == 3) {
            point(string1);
        } else if (SETUPDAT[0] == 0xC0 && SETUPDAT[1] == 0x52) {
            /* 100 counting bytes in two packets, the second armed when the
               host has taken the first. */
            for (k = 0; k < 100; k += 64) {
                len = 100 - k > 64 ? 64 : 100 - k;
                for (i = 0; i < len; ++i)
                    IN0BUF[i] = k + i;
                IN07IRQ = 0x01;
                IN0BC = len;
                while (EP0CS & bmIN0BSY)
                    ;
                BOX[k ? 13 : 12] = IN07IRQ;
            }
        } else if (SETUPDAT[0] == 0x40 && SETUPDAT[1] == 0x51) {
            OUT0BC = 0;
            while (EP0CS & bmOUT0BSY)
                ;
            BOX[11] = OUT0BC;
            for (i = 0; i < BOX[11]; ++i)
                BOX[24 + i] = OUT0BUF[i];
        } else {
            EP0CS = bmEPSTALL;
        }
        BOX[8] = ++n;
        while (BOX[0] != n)
            ;
        EP0CS = bmHSNAK;
    }
}
