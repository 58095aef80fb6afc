/* Loopback image for the host-side tests of the USB framework and the
 * emulated chip. Its pipes are the boards' (pipe 0 bulk IN, pipe 1 and the
 * display pipe 2 bulk OUT), but what it does with them is plain to check:
 *
 * - pipe 0 (EP2 IN) gives back, once, each packet that came on pipe 1 (EP2
 *   OUT); while nothing is waiting EP2 IN stays unarmed, so a read NAKs
 *   until a packet comes. A packet that comes while EP2 IN still holds the
 *   one before waits in RAM; a newer one replaces it there.
 * - bytes on pipe 2 (EP4 OUT) are kept, the first KEPT_SIZE of them; the
 *   rest are dropped. Vendor request 0xB3 (device to host) reads them.
 * - vendor request 0xB1 (host to device, no data) keeps wValue's low byte,
 *   as a board takes its LED pattern; 0xB2 (device to host) reads it.
 * - any other vendor request stalls.
 *
 * IDs: the chip's vendor 0547h with product 7E57h, an id of our own for
 * this image, so that a test tells the image's enumeration from the chip's
 * default 0547:2131.
 */
#include "usb.h"

#define LED_REQUEST EXPBORD_LEDS_REQUEST
#define LED_READ_REQUEST 0xB2
#define KEPT_READ_REQUEST 0xB3

#define PACKET 64
#define KEPT_SIZE 64

__code const struct usb_device_descriptor usb_device_descriptor =
    USB_BOARD_DEVICE(EXPBORD_LOOP_PRODUCT_ID);

struct loop_configuration {
    struct usb_configuration_descriptor configuration;
    struct usb_interface_descriptor interface;
    struct usb_endpoint_descriptor pipes[3];
};

/* Bus powered, 100 mA. The pipes in their order: the host numbers them as
 * listed. */
static __code const struct loop_configuration configuration = {
    USB_BOARD_CONFIGURATION(struct loop_configuration, 3, 50),
    {
        USB_BULK_ENDPOINT(0x82), /* pipe 0: EP2 IN */
        USB_BULK_ENDPOINT(0x02), /* pipe 1: EP2 OUT */
        USB_BULK_ENDPOINT(0x04), /* pipe 2: EP4 OUT */
    },
};
__code const struct usb_configuration_descriptor* __code const usb_configuration_descriptor =
    &configuration.configuration;

__code const uint8_t usb_string_descriptors[] = {
    4,  3, 0x09, 0x04,                                                 /* English (US) */
    16, 3, 'e',  0,    'x', 0, 'p', 0, 'b', 0, 'o', 0, 'r', 0, 'd', 0, /* 1: manufacturer */
    16, 3, 'u',  0,    's', 0, 'b', 0, 'l', 0, 'o', 0, 'o', 0, 'p', 0, /* 2: product */
    0,                                                                 /* no more */
};

/* The newest packet from pipe 1 not yet armed on pipe 0. */
static __xdata uint8_t waiting[PACKET];
static uint8_t waiting_length;
static __bit have_waiting;

/* Pipe 2's bytes. The main loop writes them and then kept_length; the USB
 * interrupt only reads, so it sees a whole prefix. */
static __xdata uint8_t kept[KEPT_SIZE];
static volatile uint8_t kept_length;

static volatile uint8_t leds;

__code const uint8_t usb_unused_out = 0; /* every endpoint has its use */

void usb_configured(uint8_t configuration)
{
    if (configuration) {
        OUT2BC = 0;
        OUT4BC = 0;
    }
}

uint8_t usb_vendor_request(void)
{
    uint8_t i, n;

    switch (SETUPDAT[1]) {
    case LED_REQUEST:
        if (SETUPDAT[0] != REQUEST_VENDOR_OUT)
            break;
        leds = SETUPDAT[2];
        return 0;
    case LED_READ_REQUEST:
        if (SETUPDAT[0] != REQUEST_VENDOR_IN)
            break;
        IN0BUF[0] = leds;
        return 1;
    case KEPT_READ_REQUEST:
        if (SETUPDAT[0] != REQUEST_VENDOR_IN)
            break;
        n = kept_length;
        for (i = 0; i < n; ++i)
            IN0BUF[i] = kept[i];
        return n;
    }
    return USB_STALL;
}

static void take_pipe1(void)
{
    uint8_t i, n = OUT2BC;

    for (i = 0; i < n; ++i)
        waiting[i] = OUT2BUF[i];
    waiting_length = n;
    have_waiting = 1;
    OUT2BC = 0; /* copied: let the next packet in */
}

static void take_pipe2(void)
{
    uint8_t i, n = OUT4BC, length = kept_length;

    for (i = 0; i < n && length < KEPT_SIZE; ++i)
        kept[length++] = OUT4BUF[i];
    kept_length = length;
    OUT4BC = 0;
}

static void arm_pipe0(void)
{
    uint8_t i;

    for (i = 0; i < waiting_length; ++i)
        IN2BUF[i] = waiting[i];
    have_waiting = 0;
    IN2BC = waiting_length;
}

void main(void)
{
    usb_init();
    for (;;) {
        /* The chip sets an OUT endpoint's request bit when a packet has
         * come; polled here, its interrupt stays off. */
        if (OUT07IRQ & EP_BIT(2)) {
            OUT07IRQ = EP_BIT(2);
            take_pipe1();
        }
        if (OUT07IRQ & EP_BIT(4)) {
            OUT07IRQ = EP_BIT(4);
            take_pipe2();
        }
        if (have_waiting && !(IN2CS & EPCS_BUSY))
            arm_pipe0();
    }
}
