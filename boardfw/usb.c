/* ReNumeration, the control endpoint and the standard requests (usb.h).
 *
 * Every request is answered in the SUDAV interrupt: the chip holds the
 * status stage off with NAK (HSNAK) until the handler is done, so a reply
 * is complete before the host sees the request end. Descriptors go out
 * through SUDPTR, which the chip sends in packets by itself; short replies
 * go through IN0BUF.
 */
#include "usb.h"

/* Standard requests (bRequest). */
#define GET_STATUS 0
#define CLEAR_FEATURE 1
#define SET_FEATURE 3
#define GET_DESCRIPTOR 6
#define GET_CONFIGURATION 8
#define SET_CONFIGURATION 9
#define GET_INTERFACE 10
#define SET_INTERFACE 11

/* Descriptor types. */
#define DESC_DEVICE 1
#define DESC_CONFIGURATION 2
#define DESC_STRING 3
#define DESC_ENDPOINT 5

#define FEATURE_ENDPOINT_HALT 0

/* bmRequestType: direction, type and recipient. */
#define TO_HOST 0x80
#define TYPE_MASK 0x60
#define TYPE_STANDARD 0x00
#define TYPE_VENDOR 0x40
#define FOR_DEVICE 0x00
#define FOR_INTERFACE 0x01
#define FOR_ENDPOINT 0x02

#define REQUEST_TYPE SETUPDAT[0]
#define REQUEST SETUPDAT[1]
#define VALUE_L SETUPDAT[2]
#define VALUE_H SETUPDAT[3]
#define INDEX_L SETUPDAT[4]
#define INDEX_H SETUPDAT[5]
#define LENGTH_L SETUPDAT[6]
#define LENGTH_H SETUPDAT[7]

#define EP0_PACKET 64

/* A handler's result besides a reply length: the data stage is the chip's
 * (SUDPTR). */
#define SENT_BY_CHIP 0xFE

/* Time off the bus at start: a host learns of a port's change only when it
 * next polls the hub (a full-speed hub's status endpoint may ask for up to
 * 255 ms), and expbord-fw --wait looks every 50 ms; both are to see the
 * device go before it comes back as another. */
#define OFF_BUS_MS 500

/* Timer 0 counts at clk/12: 2 MHz from the 24 MHz clock that the chip's PLL
 * makes of its 12 MHz crystal. */
#define TIMER0_COUNTS_PER_MS 2000u

volatile uint8_t usb_configuration;

/* Bit n: endpoint n (1..7) is one of the configuration's. */
static uint8_t valid_in, valid_out;
/* The last IN0BUF reply was a full packet shorter than wLength: the data
 * stage still needs an empty packet to end. */
static __bit empty_packet_due;

void usb_isr_sudav(void) __interrupt;
void usb_isr_reset(void) __interrupt;
void usb_isr_ep0_in(void) __interrupt;
void usb_isr_spare(void) __interrupt;

static void wait_ms(uint16_t ms)
{
    CKCON &= ~CKCON_T0M;
    TMOD = (TMOD & 0xF0) | TMOD_T0_16BIT;
    for (; ms; --ms) {
        TR0 = 0;
        TH0 = (uint8_t)((65536u - TIMER0_COUNTS_PER_MS) >> 8);
        TL0 = (uint8_t)(65536u - TIMER0_COUNTS_PER_MS);
        TF0 = 0;
        TR0 = 1;
        while (!TF0)
            ;
    }
    TR0 = 0;
    TF0 = 0;
}

/* Valid endpoints from the configuration descriptor: the chip answers
 * tokens for the others with nothing, as for an endpoint that does not
 * exist. */
static void find_endpoints(void)
{
    __code const uint8_t* d = (__code const uint8_t*)usb_configuration_descriptor;
    __code const uint8_t* end = d + usb_configuration_descriptor->wTotalLength;
    uint8_t n;

    valid_in = valid_out = 0;
    while (d < end && d[0] >= 2) {
        if (d[1] == DESC_ENDPOINT) {
            n = d[2] & 0x0F;
            if (n >= 1 && n <= 7) {
                if (d[2] & 0x80)
                    valid_in |= (uint8_t)(1 << n);
                else
                    valid_out |= (uint8_t)(1 << n);
            }
        }
        d += d[0];
    }
    IN07VAL = valid_in | 0x01;
    OUT07VAL = valid_out | 0x01;
}

/* The control/status register of the endpoint an address names (bit 7:
 * IN), 0 when no configuration is set or it has no such endpoint. */
static __xdata volatile uint8_t* endpoint_cs(uint8_t address)
{
    uint8_t n = address & 0x0F;
    uint8_t bit;

    if ((address & 0x70) || n == 0 || n > 7 || !usb_configuration)
        return 0;
    bit = (uint8_t)(1 << n);
    if (address & 0x80)
        return (valid_in & bit) ? &EZ_INCS(n) : 0;
    return (valid_out & bit) ? &EZ_OUTCS(n) : 0;
}

/* Ends an endpoint's halt and starts its data toggle again at DATA0, as
 * clearing the halt and setting a configuration or interface require. An
 * endpoint the image does not use is halted again at once. */
static void restart_endpoint(uint8_t address, __xdata volatile uint8_t* cs)
{
    uint8_t select = (address & 0x07) | ((address & 0x80) ? TOGCTL_IO : 0);

    if (!(address & 0x80) && (usb_unused_out & (uint8_t)(1 << (address & 0x07))))
        *cs |= EPCS_STALL;
    else
        *cs &= ~EPCS_STALL;
    TOGCTL = select;
    TOGCTL = select | TOGCTL_R;
}

static void restart_endpoints(void)
{
    uint8_t n, bit;

    for (n = 1, bit = 0x02; n < 8; ++n, bit <<= 1) {
        if (valid_in & bit)
            restart_endpoint(0x80 | n, &EZ_INCS(n));
        if (valid_out & bit)
            restart_endpoint(n, &EZ_OUTCS(n));
    }
}

static __bit interface_exists(void)
{
    return usb_configuration && INDEX_H == 0 &&
           INDEX_L < usb_configuration_descriptor->bNumInterfaces;
}

static uint8_t get_descriptor(void)
{
    __code const uint8_t* d;
    uint8_t i;

    if (REQUEST_TYPE != (TO_HOST | FOR_DEVICE))
        return USB_STALL;
    switch (VALUE_H) {
    case DESC_DEVICE:
        d = (__code const uint8_t*)&usb_device_descriptor;
        break;
    case DESC_CONFIGURATION:
        if (VALUE_L != 0)
            return USB_STALL;
        d = (__code const uint8_t*)usb_configuration_descriptor;
        break;
    case DESC_STRING:
        d = usb_string_descriptors;
        for (i = VALUE_L; i && d[0]; --i)
            d += d[0];
        if (!d[0])
            return USB_STALL;
        break;
    default:
        return USB_STALL;
    }
    /* Code and data are one RAM on this chip, so the descriptor's code
     * address is where the chip reads it. It takes the length from the
     * descriptor (the total for a configuration) and stops at wLength. */
    SUDPTRH = (uint8_t)((uint16_t)d >> 8);
    SUDPTRL = (uint8_t)(uint16_t)d;
    return SENT_BY_CHIP;
}

static uint8_t get_status(void)
{
    __xdata volatile uint8_t* cs;

    IN0BUF[0] = 0;
    IN0BUF[1] = 0;
    switch (REQUEST_TYPE) {
    case TO_HOST | FOR_DEVICE:
        /* Self-powered as the configuration says; remote wake-up never. */
        if (usb_configuration_descriptor->bmAttributes & 0x40)
            IN0BUF[0] = 1;
        return 2;
    case TO_HOST | FOR_INTERFACE:
        return interface_exists() ? 2 : USB_STALL;
    case TO_HOST | FOR_ENDPOINT:
        if ((INDEX_L & 0x7F) == 0 && INDEX_H == 0)
            return 2;
        cs = endpoint_cs(INDEX_L);
        if (!cs || INDEX_H != 0)
            return USB_STALL;
        if (*cs & EPCS_STALL)
            IN0BUF[0] = 1;
        return 2;
    }
    return USB_STALL;
}

/* CLEAR_FEATURE and SET_FEATURE: only an endpoint's halt. There is no
 * remote wake-up, and test modes are for high speed. */
static uint8_t feature(uint8_t set)
{
    __xdata volatile uint8_t* cs;

    if (REQUEST_TYPE != FOR_ENDPOINT || VALUE_L != FEATURE_ENDPOINT_HALT || VALUE_H != 0 ||
        INDEX_H != 0)
        return USB_STALL;
    if ((INDEX_L & 0x7F) == 0) {
        /* EP0's stall ends by itself with the next SETUP: nothing to
         * clear, and nothing to set that would outlast this request. */
        return set ? USB_STALL : 0;
    }
    cs = endpoint_cs(INDEX_L);
    if (!cs)
        return USB_STALL;
    if (set)
        *cs |= EPCS_STALL;
    else
        restart_endpoint(INDEX_L, cs);
    return 0;
}

static uint8_t standard_request(void)
{
    switch (REQUEST) {
    case GET_STATUS:
        return get_status();
    case CLEAR_FEATURE:
        return feature(0);
    case SET_FEATURE:
        return feature(1);
    case GET_DESCRIPTOR:
        return get_descriptor();
    case GET_CONFIGURATION:
        if (REQUEST_TYPE != (TO_HOST | FOR_DEVICE))
            return USB_STALL;
        IN0BUF[0] = usb_configuration;
        return 1;
    case SET_CONFIGURATION:
        if (REQUEST_TYPE != FOR_DEVICE || VALUE_H != 0 ||
            (VALUE_L != 0 && VALUE_L != usb_configuration_descriptor->bConfigurationValue))
            return USB_STALL;
        usb_configuration = VALUE_L;
        if (usb_configuration)
            restart_endpoints();
        usb_configured(usb_configuration);
        return 0;
    case GET_INTERFACE:
        if (REQUEST_TYPE != (TO_HOST | FOR_INTERFACE) || !interface_exists())
            return USB_STALL;
        IN0BUF[0] = 0;
        return 1;
    case SET_INTERFACE:
        if (REQUEST_TYPE != FOR_INTERFACE || !interface_exists() || VALUE_L != 0 || VALUE_H != 0)
            return USB_STALL;
        restart_endpoints();
        return 0;
    }
    /* SET_DESCRIPTOR, SYNCH_FRAME and anything unknown. SET_ADDRESS never
     * comes here: the chip serves it. */
    return USB_STALL;
}

static void setup_request(void)
{
    uint8_t type = REQUEST_TYPE;
    uint8_t reply;

    empty_packet_due = 0;
    if (!(type & TO_HOST) && (LENGTH_L || LENGTH_H)) {
        reply = USB_STALL; /* no request here takes data from the host */
    } else if ((type & TYPE_MASK) == TYPE_STANDARD) {
        reply = standard_request();
    } else if ((type & TYPE_MASK) == TYPE_VENDOR) {
        reply = usb_vendor_request();
        if (reply != USB_STALL && reply > EP0_PACKET)
            reply = EP0_PACKET;
    } else {
        reply = USB_STALL; /* class requests: none */
    }

    if (reply == USB_STALL) {
        EP0CS = EP0CS_STALL | EP0CS_HSNAK;
        return;
    }
    if ((type & TO_HOST) && reply != SENT_BY_CHIP && (LENGTH_L || LENGTH_H)) {
        if (!LENGTH_H && LENGTH_L < reply)
            reply = LENGTH_L;
        /* A full packet tells the host more may follow: when it asked for
         * more, an empty packet ends the data stage. */
        if (reply == EP0_PACKET && (LENGTH_H || LENGTH_L > EP0_PACKET))
            empty_packet_due = 1;
        IN0BC = reply;
    }
    EP0CS = EP0CS_HSNAK;
}

/* Each handler clears INT2's flag before the source's request bit: the chip
 * raises INT2 again when that clear leaves other requests pending, and that
 * must not be lost to a late clear of the flag. */

void usb_isr_sudav(void) __interrupt
{
    EXIF &= ~EXIF_USB;
    USBIRQ = USBIRQ_SUDAV;
    setup_request();
}

void usb_isr_reset(void) __interrupt
{
    EXIF &= ~EXIF_USB;
    USBIRQ = USBIRQ_URES;
    usb_configuration = 0;
    empty_packet_due = 0;
    usb_configured(0);
}

void usb_isr_ep0_in(void) __interrupt
{
    EXIF &= ~EXIF_USB;
    IN07IRQ = EP_BIT(0);
    if (empty_packet_due) {
        empty_packet_due = 0;
        IN0BC = 0;
    }
}

/* The sources left are never enabled; should one come, the request is
 * dropped. */
void usb_isr_spare(void) __interrupt
{
    EXIF &= ~EXIF_USB;
}

void usb_init(void)
{
    usb_configuration = 0;
    empty_packet_due = 0;

    /* Off the bus before RENUM, so that a host never sees the chip's
     * default device half taken over. */
    USBCS = USBCS_DISCON | USBCS_DISCOE;
    USBCS = USBCS_DISCON | USBCS_DISCOE | USBCS_RENUM;

    find_endpoints();
    USBIRQ = 0xFF;
    IN07IRQ = 0xFF;
    OUT07IRQ = 0xFF;
    USBIEN = USBIRQ_SUDAV | USBIRQ_URES;
    IN07IEN = EP_BIT(0); /* EP0 IN, for the empty packet a full reply may need */
    OUT07IEN = 0;
    USBBAV = USBBAV_AVEN;
    EXIF &= ~EXIF_USB;
    EUSB = 1;
    EA = 1;

    wait_ms(OFF_BUS_MS);
    USBCS = USBCS_DISCOE | USBCS_RENUM;
}
