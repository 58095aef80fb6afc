/* The USB side the boards' images share: ReNumeration, the control
 * endpoint and the standard requests, answered in the USB interrupt (INT2,
 * autovectored) so that a board's main loop may be busy for a while without
 * the host's requests timing out.
 *
 * An image supplies its descriptors and two hooks (below), calls usb_init()
 * once and then serves its bulk endpoints from its main loop.
 */
#ifndef EXPBORD_USB_H
#define EXPBORD_USB_H

#include "boardids.h"
#include "ezusb.h"

#include <stdint.h>

/* INT2's vector jumps here; the table sits on a page boundary because the
 * chip replaces the low byte of that jump's target with IVEC. The prototype
 * must be seen where main() is, so that SDCC puts the jump at 0043h. */
void usb_jump_table(void) __interrupt(8);

/* Leaves the bus as the chip's default device, takes the control endpoint
 * over (RENUM) and comes back as the device the descriptors describe. Uses
 * timer 0 for the wait: set timers up afterwards. Enables interrupts (EA). */
void usb_init(void);

/* The configuration the host set, 0 while none. */
extern volatile uint8_t usb_configuration;

/* ------------------------------------------------- what the image supplies */

/* The standard descriptors as USB lays them out: SDCC packs structures and
 * keeps 16-bit fields low byte first, as USB does, so the chip sends them as
 * they are (SUDPTR). */
struct usb_device_descriptor {
    uint8_t bLength, bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass, bDeviceSubClass, bDeviceProtocol, bMaxPacketSize0;
    uint16_t idVendor, idProduct, bcdDevice;
    uint8_t iManufacturer, iProduct, iSerialNumber, bNumConfigurations;
};
struct usb_configuration_descriptor {
    uint8_t bLength, bDescriptorType;
    uint16_t wTotalLength;
    uint8_t bNumInterfaces, bConfigurationValue, iConfiguration, bmAttributes, bMaxPower;
};
struct usb_interface_descriptor {
    uint8_t bLength, bDescriptorType, bInterfaceNumber, bAlternateSetting, bNumEndpoints;
    uint8_t bInterfaceClass, bInterfaceSubClass, bInterfaceProtocol, iInterface;
};
struct usb_endpoint_descriptor {
    uint8_t bLength, bDescriptorType, bEndpointAddress, bmAttributes;
    uint16_t wMaxPacketSize;
    uint8_t bInterval;
};

/* What every image of ours declares alike: a vendor-specific USB 1.1
 * device under our vendor ID, strings 1 (manufacturer) and 2 (product), one
 * configuration of one vendor-specific interface whose endpoints are bulk.
 * An image's configuration is a structure of its own: the configuration
 * descriptor, the interface descriptor and its endpoints (type is that
 * structure, for the total length); maxPower in units of 2 mA. */
#define USB_BOARD_DEVICE(product)                                                                  \
    {                                                                                              \
        sizeof(struct usb_device_descriptor), 1, 0x0110, 0xFF, 0xFF, 0xFF, 64, EXPBORD_VENDOR_ID,  \
            (product), 0x0100, 1, 2, 0, 1                                                          \
    }
#define USB_BOARD_CONFIGURATION(type, endpoints, maxPower)                                         \
    {sizeof(struct usb_configuration_descriptor), 2, sizeof(type), 1, 1, 0, 0x80, (maxPower)},     \
    {                                                                                              \
        sizeof(struct usb_interface_descriptor), 4, 0, 0, (endpoints), 0xFF, 0xFF, 0xFF, 0         \
    }
#define USB_BULK_ENDPOINT(address)                                                                 \
    {                                                                                              \
        sizeof(struct usb_endpoint_descriptor), 5, (address), 2, 64, 0                             \
    }

/* The device descriptor, and the one configuration with its interface and
 * endpoint descriptors behind it. Only interface 0, alternate setting 0 is
 * served; its endpoints (bulk, 1..7) are made valid and the rest invalid,
 * so the chip ignores tokens for them. No remote wake-up. */
extern __code const struct usb_device_descriptor usb_device_descriptor;
extern __code const struct usb_configuration_descriptor* __code const usb_configuration_descriptor;
/* String descriptors one after the other, index 0 (the language list)
 * first, a 0 byte after the last. */
extern __code const uint8_t usb_string_descriptors[];

/* Endpoints the configuration declares but the image has no use for: bit n
 * is endpoint n OUT. They stay halted, also through CLEAR_FEATURE
 * (ENDPOINT_HALT) and SET_INTERFACE, so that a transfer to one fails at once
 * instead of waiting on NAKs. */
extern __code const uint8_t usb_unused_out;

/* The hooks run in the USB interrupt: short, and whatever they call is not
 * also called from the main loop (SDCC's functions are not reentrant). */

/* Called after a bus reset (0) and when the host sets a configuration (its
 * value, or 0). With a configuration set, arm the OUT endpoints here: a bus
 * reset hands every buffer back to the 8051. */
void usb_configured(uint8_t configuration);

/* A vendor request, in SETUPDAT. Host to device: act on it and return 0.
 * Device to host: put the reply in IN0BUF and return its length (at most
 * 64; it is cut to wLength). USB_STALL refuses it. Requests with a data
 * stage from the host are refused before the hook is asked. */
uint8_t usb_vendor_request(void);
#define USB_STALL 0xFF

#endif
