/* The jog board's image: the jog/shuttle unit's 34 keys, shuttle ring and
 * jog wheel reported on pipe 0, its 16 LEDs set from pipe 1 (docs/board.md,
 * "Jog board").
 *
 * - The key chain (six 74HC165 on PB0..PB2) is read just before a report is
 *   armed: the chip cannot change a packet once armed, so reading it at any
 *   other time would only cost time (and the host's CPU on the virtual
 *   board, where a firmware that waits costs nothing).
 * - The jog wheel's channel A is INT0# (PC2, falling edge); the interrupt
 *   reads channel B (PC3) for the direction and counts the step, up to 255.
 * - EP2 IN always holds a report once the host has configured the board.
 *   The chip cannot replace an armed packet, so when the host has taken one
 *   the steps it carried are taken off the counts and the newest report is
 *   armed at once.
 * - A 2-byte packet on EP2 OUT is shifted out to the LED chain (two 74HC595
 *   on PB3..PB5) and latched; packets of other lengths are dropped.
 * - Vendor requests stall: the board has none.
 *
 * IDs: the chip's vendor 0547h with product 7E51h, our own id for the jog
 * board.
 */
#include "usb.h"

#define PACKET 64
#define REPORT_SIZE 8
#define LED_BLOCK_SIZE 2

/* Report bytes that come from the key chain, in the order it shifts them
 * out; 4 and 5 are the jog counts. */
#define JOG_LEFT 4
#define JOG_RIGHT 5

/* Port B: the key chain and the LED chain. */
#define KEYS_LOAD 0x01  /* PB0, SH/LD#: low loads the parallel inputs */
#define KEYS_CLK 0x02   /* PB1 */
#define KEYS_QH 0x04    /* PB2, input */
#define LEDS_SER 0x08   /* PB3 */
#define LEDS_SRCLK 0x10 /* PB4 */
#define LEDS_RCLK 0x20  /* PB5 */

/* Port C: the jog wheel. */
#define JOG_A 0x04 /* PC2, INT0# */
#define JOG_B 0x08 /* PC3, INT1# */

/* While the wheel moves its channels are sampled every 100 us on timer 2
 * (2 MHz at clk/12), a quarter step taking 250 us at the fastest; after
 * 5 ms at a detent the sampling stops until an edge comes again. */
#define SAMPLE_COUNTS 200u
#define REST_SAMPLES 50

__code const struct usb_device_descriptor usb_device_descriptor =
    USB_BOARD_DEVICE(EXPBORD_JOG_PRODUCT_ID);

struct jog_configuration {
    struct usb_configuration_descriptor configuration;
    struct usb_interface_descriptor interface;
    struct usb_endpoint_descriptor pipes[2];
};

/* Bus powered, 250 mA: the budget in docs/board.md. The pipes in their
 * order: the host numbers them as listed. */
static __code const struct jog_configuration configuration = {
    USB_BOARD_CONFIGURATION(struct jog_configuration, 2, 125),
    {
        USB_BULK_ENDPOINT(0x82), /* pipe 0: EP2 IN, the control report */
        USB_BULK_ENDPOINT(0x02), /* pipe 1: EP2 OUT, the LED block */
    },
};
__code const struct usb_configuration_descriptor* __code const usb_configuration_descriptor =
    &configuration.configuration;

__code const uint8_t usb_string_descriptors[] = {
    4,   3, 0x09, 0x04,                                                 /* English (US) */
    16,  3, 'e',  0,    'x', 0, 'p', 0, 'b', 0, 'o', 0, 'r', 0, 'd', 0, /* 1: manufacturer */
    20,  3, 'j',  0,    'o', 0, 'g', 0, ' ', 0, 'b', 0, 'o', 0, 'a', 0,
    'r', 0, 'd',  0, /* 2: product */
    0,               /* no more */
};

/* The latest state of the keys and the shuttle, by report byte (4 and 5
 * unused here). Written and read by the main loop only. */
static uint8_t keys[REPORT_SIZE];

/* Steps since the last report the host took; the timer 2 interrupt counts,
 * the main loop takes off what a report carried with that interrupt held
 * off. */
static volatile uint8_t jog_left, jog_right;
/* What the armed report carries. */
static uint8_t carried_left, carried_right;

/* The decoder: the channels as last sampled (bit 0 A, bit 1 B), quarters
 * moved since the last detent (right positive), samples at the detent. */
static uint8_t jog_state = 3;
static int8_t jog_quarters;
static uint8_t jog_rest;

void jog_edge_a(void) __interrupt(0);
void jog_edge_b(void) __interrupt(2);
void jog_sample(void) __interrupt(5);

__code const uint8_t usb_unused_out = 0; /* every endpoint has its use */

void usb_configured(uint8_t configuration)
{
    /* A bus reset gave the buffers back: EP2 OUT takes a packet again, and
     * the main loop arms EP2 IN anew (its packet did not reach the host). */
    if (configuration)
        OUT2BC = 0;
}

uint8_t usb_vendor_request(void)
{
    return USB_STALL;
}

/* A channel fell: the wheel left its detent. The edges only wake the
 * sampling; the way shows in the order of all four edges of a step, which
 * the interrupt cannot see (it takes falling edges only). */
static void start_sampling(void)
{
    EX0 = 0;
    EX1 = 0;
    jog_rest = 0;
    TR2 = 1;
}

void jog_edge_a(void) __interrupt(0)
{
    start_sampling();
}

void jog_edge_b(void) __interrupt(2)
{
    start_sampling();
}

/* The quarter steps of a Gray-coded wheel, by (last << 2 | now), as
 * (B, A): right 11 10 00 01 11, left 11 01 00 10 11. Both channels at once
 * is a quarter missed: no way to tell, not counted. Contact bounce and a
 * rock across an edge go a quarter and back, which cancels. */
static __code const int8_t quarter_of[16] = {
    0,  1,  -1, 0,  /* from 00 */
    -1, 0,  0,  1,  /* from 01 */
    1,  0,  0,  -1, /* from 10 */
    0,  -1, 1,  0,  /* from 11 */
};

/* One step a detent: a full cycle of the channels between two detents.
 * Counts stop at 255 rather than wrap, so a host that reads late sees "a
 * lot", not a few. */
void jog_sample(void) __interrupt(5)
{
    uint8_t now = (PINSC >> 2) & 3;

    TF2 = 0;
    jog_quarters += quarter_of[(uint8_t)(jog_state << 2 | now)];
    jog_state = now;
    if (now != 3) {
        jog_rest = 0;
        return;
    }
    /* At a detent: a step, if the wheel went most of a cycle one way. */
    if (jog_quarters >= 2) {
        if (jog_right != 0xFF)
            ++jog_right;
    } else if (jog_quarters <= -2) {
        if (jog_left != 0xFF)
            ++jog_left;
    }
    jog_quarters = 0;
    if (++jog_rest < REST_SAMPLES)
        return;
    TR2 = 0;
    /* An edge that came meanwhile left its flag: it wakes us at once. */
    EX0 = 1;
    EX1 = 1;
}

/* Loads the chain and clocks its 48 bits in, report byte 0 bit 7 first:
 * after the load QH already shows the first bit, each rising clock the next. */
static void scan_keys(void)
{
    static __code const uint8_t order[6] = {0, 1, 2, 3, 6, 7};
    uint8_t i, bit, value;

    OUTB &= ~KEYS_LOAD;
    OUTB |= KEYS_LOAD;
    for (i = 0; i < 6; ++i) {
        value = 0;
        for (bit = 0; bit < 8; ++bit) {
            value <<= 1;
            if (PINSB & KEYS_QH)
                value |= 1;
            OUTB |= KEYS_CLK;
            OUTB &= ~KEYS_CLK;
        }
        keys[order[i]] = value;
    }
}

/* Shifts the flag byte and then the LED byte out, bit 7 first, so the flag
 * byte ends in the far register, and latches all 16 at once. */
static void set_leds(uint8_t flags, uint8_t leds)
{
    uint8_t i, value;

    for (i = 0; i < 2 * 8; ++i) {
        value = i < 8 ? flags : leds;
        if (value & (uint8_t)(0x80 >> (i & 7)))
            OUTB |= LEDS_SER;
        else
            OUTB &= ~LEDS_SER;
        OUTB |= LEDS_SRCLK;
        OUTB &= ~LEDS_SRCLK;
    }
    OUTB |= LEDS_RCLK;
    OUTB &= ~LEDS_RCLK;
}

/* The newest report into EP2 IN; the counts it carries are noted so that
 * only they go when the host takes it. */
static void arm_report(void)
{
    uint8_t i;

    for (i = 0; i < REPORT_SIZE; ++i)
        IN2BUF[i] = keys[i];
    ET2 = 0;
    carried_left = jog_left;
    carried_right = jog_right;
    ET2 = 1;
    IN2BUF[JOG_LEFT] = carried_left;
    IN2BUF[JOG_RIGHT] = carried_right;
    IN2BC = REPORT_SIZE;
}

static void report_taken(void)
{
    ET2 = 0;
    jog_left -= carried_left;
    jog_right -= carried_right;
    ET2 = 1;
    carried_left = carried_right = 0;
}

static void take_led_block(void)
{
    uint8_t flags, leds;
    __bit whole = OUT2BC == LED_BLOCK_SIZE;

    flags = OUT2BUF[0];
    leds = OUT2BUF[1];
    OUT2BC = 0; /* copied: let the next packet in */
    if (whole)
        set_leds(flags, leds);
}

void main(void)
{
    /* The chains' control lines out, SH/LD# high (shift), clocks low; QH,
     * A and B in, A routed to INT0. Port B as plain I/O first: an 8051
     * reset leaves PORTBCFG as the firmware before this one set it. */
    PORTBCFG = 0;
    OUTB = KEYS_LOAD;
    OEB = KEYS_LOAD | KEYS_CLK | LEDS_SER | LEDS_SRCLK | LEDS_RCLK;
    OEC &= ~(JOG_A | JOG_B);
    PORTCCFG = PORTCCFG_INT0 | PORTCCFG_INT1; /* A and B: the only port C pins in use */
    /* The '595s come up holding random bits: all LEDs off until the host
     * sets them. */
    set_leds(0, 0);

    usb_init();

    /* Timer 2 reloads itself: a sample every SAMPLE_COUNTS. */
    CKCON &= ~CKCON_T2M; /* clk/12 */
    T2CON = 0;
    RCAP2H = (uint8_t)((65536u - SAMPLE_COUNTS) >> 8);
    RCAP2L = (uint8_t)(65536u - SAMPLE_COUNTS);
    TH2 = RCAP2H;
    TL2 = RCAP2L;
    ET2 = 1;
    IT0 = 1; /* falling edges */
    IT1 = 1;
    IE0 = 0;
    IE1 = 0;
    EX0 = 1;
    EX1 = 1;

    for (;;) {
        /* The chip sets an endpoint's request bit when the host has sent
         * an OUT packet or taken an IN one; polled here, their interrupts
         * stay off. */
        if (OUT07IRQ & EP_BIT(2)) {
            OUT07IRQ = EP_BIT(2);
            take_led_block();
        }
        /* The request bit is looked at only once the buffer is ours: a
         * report taken between the two looks would otherwise be armed
         * again over counts that were never taken off. A bus reset frees
         * the buffer without the bit: that report is sent again, newer. */
        if (usb_configuration && !(IN2CS & EPCS_BUSY)) {
            if (IN07IRQ & EP_BIT(2)) {
                IN07IRQ = EP_BIT(2);
                report_taken();
            }
            scan_keys();
            arm_report();
        }
    }
}
