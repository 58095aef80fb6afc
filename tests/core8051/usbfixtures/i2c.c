/* Sends a START and an address byte with nobody on the bus, and reports
   what the controller says when the byte is done, from the main loop and
   from the INT3 handler. */
#include "ezregs.h"

void i2c_isr(void) __interrupt(9)
{
    BOX[4] = I2CS;
    BOX[5]++;
    EXIF &= ~bmINT3;
}

void main(void)
{
    EIE |= bmEI2C;
    I2CS = bmI2START;
    I2DAT = 0xA0;
    BOX[2] = I2CS;
    BOX[1] = 1;
    while (!(I2CS & bmI2DONE))
        ;
    BOX[3] = I2CS;
    BOX[6] = EXIF;
    EA = 1;
    BOX[1] = 2;
    for (;;)
        ;
}
