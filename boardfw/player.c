/* The player board (docs/board.md): a PS/2 keyboard on PC2/PC3, a 4 x 40
 * display with two HD44780-compatible controllers on port B, eight LEDs on
 * port A. IDs 0547:7E50.
 *
 * - The keyboard's frames are taken in the INT0 interrupt, one bit per
 *   falling clock edge; timer 0 watches for a frame that stops half way.
 *   Good bytes go into a ring of 1 KB. While the ring is full the clock is
 *   held low, so the keyboard keeps its keys.
 * - pipe 0 (EP2 IN): what came since the last read, up to 64 bytes, armed
 *   whenever the endpoint is free and something is waiting. Bytes leave the
 *   ring only once the host has taken them, so a bus reset loses none.
 * - pipe 1 (EP2 OUT): not used; it stalls.
 * - pipe 2 (EP4 OUT): display messages, a field digit '0'..'2' and its text.
 * - vendor request 0xB1 (host to device): wValue's low byte to the LEDs.
 */
#include "usb.h"

#define LED_REQUEST EXPBORD_LEDS_REQUEST
#define PACKET 64

/* Port C: the keyboard. */
#define PS2_CLOCK 0x04 /* PC2, routed to INT0# */
#define PS2_DATA 0x08  /* PC3 */

/* Port B: the display's 4-bit bus. */
#define LCD_RS 0x01
#define LCD_E1 0x02 /* lines 1 and 2 */
#define LCD_E2 0x04 /* lines 3 and 4 */
#define LCD_PINS 0xF7
#define LCD_WIDTH 40
#define LCD_LINE2 0x40

/* Timers 0 and 1 count at clk/12: 2 MHz from the 24 MHz clock that the chip's
 * PLL makes of its 12 MHz crystal. */
#define COUNTS_PER_US 2u
/* No edge for this long inside a frame: the keyboard stopped half way. */
#define FRAME_TIMEOUT_COUNTS 4000u /* 2 ms */
/* Before a byte to the keyboard the host holds the clock low at least
 * 100 us; the keyboard then starts clocking within 15 ms. */
#define REQUEST_COUNTS 240u         /* 120 us */
#define REPLY_TIMEOUT_COUNTS 40000u /* 20 ms */
#define PS2_RESEND 0xFE

#define RING_SIZE 1024u

__code const struct usb_device_descriptor usb_device_descriptor =
    USB_BOARD_DEVICE(EXPBORD_PLAYER_PRODUCT_ID);

struct player_configuration {
    struct usb_configuration_descriptor configuration;
    struct usb_interface_descriptor interface;
    struct usb_endpoint_descriptor pipes[3];
};

/* Bus powered, 400 mA: the budget in docs/board.md. The pipes in their
 * order: the host numbers them as listed. */
static __code const struct player_configuration configuration = {
    USB_BOARD_CONFIGURATION(struct player_configuration, 3, 200),
    {
        USB_BULK_ENDPOINT(0x82), /* pipe 0: EP2 IN, key blocks */
        USB_BULK_ENDPOINT(0x02), /* pipe 1: EP2 OUT, not used */
        USB_BULK_ENDPOINT(0x04), /* pipe 2: EP4 OUT, display text */
    },
};
__code const struct usb_configuration_descriptor* __code const usb_configuration_descriptor =
    &configuration.configuration;

/* clang-format off */
__code const uint8_t usb_string_descriptors[] = {
    4, 3, 0x09, 0x04, /* English (US) */
    16, 3, 'e', 0, 'x', 0, 'p', 0, 'b', 0, 'o', 0, 'r', 0, 'd', 0, /* 1: manufacturer */
    42, 3, 'e', 0, 'x', 0, 'p', 0, 'b', 0, 'o', 0, 'r', 0, 'd', 0, ' ', 0, /* 2: product */
        'p', 0, 'l', 0, 'a', 0, 'y', 0, 'e', 0, 'r', 0, ' ', 0,
        'b', 0, 'o', 0, 'a', 0, 'r', 0, 'd', 0,
    0, /* no more */
};
/* clang-format on */

void ps2_isr_edge(void) __interrupt(0);
void ps2_isr_timeout(void) __interrupt(1);

/* ------------------------------------------------------- the key ring */

/* The interrupt writes at ring_head, the main loop reads at ring_tail;
 * ring_count is both's, and the main loop touches it with EA off. */
static __xdata uint8_t ring[RING_SIZE];
static uint16_t ring_head, ring_tail;
static volatile uint16_t ring_count;
static volatile __bit inhibited;

/* The frame being received: the next bit (0 = start ... 10 = stop), the
 * data so far, and the parity of the ones seen. */
static uint8_t ps2_bit;
static uint8_t ps2_byte;
static __bit ps2_parity;

/* A byte to the keyboard: the falling edge it clocks next (1..8 data, 9
 * parity, 10 stop, 11 its acknowledge; 0: nothing being sent), the bits
 * left and the parity bit. A frame that came bad asks for a Resend: the
 * keyboard sends its last byte again, and the inhibit before the request
 * brings both ends back to the start of a frame. */
static volatile uint8_t ps2_tx;
static uint8_t ps2_tx_byte;
static __bit ps2_tx_parity;
static volatile __bit resend_wanted;

/* Holds the clock low: the keyboard waits and keeps what it has. Our own
 * falling edge must not count as a bit, so INT0 goes off first. While
 * PORTCCFG gives PC2 to INT0# the port's latch does not reach the pin, so
 * the pin comes back to the port to be driven. */
static void inhibit(void)
{
    EX0 = 0;
    TR0 = 0;
    PORTCCFG &= ~PORTCCFG_INT0;
    OUTC &= ~PS2_CLOCK;
    OEC |= PS2_CLOCK;
    ps2_bit = 0;
    inhibited = 1;
}

static void release(void)
{
    inhibited = 0;
    OEC &= ~PS2_CLOCK;
    PORTCCFG |= PORTCCFG_INT0; /* PC2 is INT0# again */
    IE0 = 0;                   /* the edge of our own inhibit */
    ps2_bit = 0;
    EX0 = 1;
}

static void restart_frame_timer(void)
{
    TR0 = 0;
    TH0 = (uint8_t)((65536u - FRAME_TIMEOUT_COUNTS) >> 8);
    TL0 = (uint8_t)(65536u - FRAME_TIMEOUT_COUNTS);
    TF0 = 0;
    TR0 = 1;
}

/* The host's bit on the data line: 0 pulled low, 1 let go. */
static void ps2_data_out(__bit one)
{
    if (one)
        OEC &= ~PS2_DATA;
    else
        OEC |= PS2_DATA;
}

/* A falling edge while sending: the keyboard reads each bit on the rising
 * edge that follows, so the next one goes out now. */
static void ps2_send_edge(void)
{
    restart_frame_timer();
    if (ps2_tx <= 8) {
        ps2_data_out(ps2_tx_byte & 1);
        ps2_tx_byte >>= 1;
    } else if (ps2_tx == 9) {
        ps2_data_out(ps2_tx_parity);
    } else if (ps2_tx == 10) {
        ps2_data_out(1); /* stop */
    } else {
        /* The keyboard's acknowledge (data low) ends it; its answer comes
         * as a frame of its own. */
        TR0 = 0;
        ps2_tx = 0;
        ps2_bit = 0;
        return;
    }
    ++ps2_tx;
}

/* A falling clock edge: the data line holds the frame's next bit. */
void ps2_isr_edge(void) __interrupt(0)
{
    __bit data = (PINSC & PS2_DATA) != 0;

    if (ps2_tx) {
        ps2_send_edge();
        return;
    }
    if (ps2_bit == 0) {
        if (data)
            return; /* not a start bit: wait for one */
        ps2_byte = 0;
        ps2_parity = 0;
        ps2_bit = 1;
        restart_frame_timer();
        return;
    }
    restart_frame_timer();
    if (ps2_bit <= 8) {
        ps2_byte >>= 1;
        if (data) {
            ps2_byte |= 0x80;
            ps2_parity = !ps2_parity;
        }
        ++ps2_bit;
        return;
    }
    if (ps2_bit == 9) {
        if (data)
            ps2_parity = !ps2_parity; /* odd parity: set when the frame's is right */
        ++ps2_bit;
        return;
    }
    /* The stop bit. A bad frame is asked for again. */
    TR0 = 0;
    ps2_bit = 0;
    if (!data || !ps2_parity) {
        resend_wanted = 1;
        return;
    }
    ring[ring_head] = ps2_byte;
    ring_head = (ring_head + 1) & (RING_SIZE - 1);
    if (++ring_count == RING_SIZE)
        inhibit();
}

/* No edge for 2 ms inside a frame: what came of it is asked for again.
 * A keyboard that does not clock a byte of ours is let be. */
void ps2_isr_timeout(void) __interrupt(1)
{
    TR0 = 0;
    if (ps2_tx) {
        ps2_tx = 0;
        ps2_data_out(1);
    } else if (ps2_bit) {
        resend_wanted = 1;
    }
    ps2_bit = 0;
}

/* Timer 1 overflows after counts (half microseconds), TF1 set; for the main
 * loop's waits only. */
static void start_timer1(uint16_t counts)
{
    TR1 = 0;
    TH1 = (uint8_t)((65536u - counts) >> 8);
    TL1 = (uint8_t)(65536u - counts);
    TF1 = 0;
    TR1 = 1;
}

/* Asks the keyboard for its last byte again: the clock held low 120 us,
 * the data line low as the start bit, the clock let go; the keyboard then
 * clocks the byte in (ps2_send_edge). Not while the ring holds the clock. */
static void ps2_request_resend(void)
{
    EX0 = 0;
    TR0 = 0;
    resend_wanted = 0;
    PORTCCFG &= ~PORTCCFG_INT0;
    OUTC &= ~(PS2_CLOCK | PS2_DATA);
    OEC |= PS2_CLOCK;
    start_timer1(REQUEST_COUNTS);
    while (!TF1)
        ;
    TR1 = 0;
    ps2_data_out(0); /* start */
    ps2_tx_byte = PS2_RESEND;
    ps2_tx_parity = 0; /* FEh has seven ones: odd already */
    ps2_tx = 1;
    ps2_bit = 0;
    OEC &= ~PS2_CLOCK;
    PORTCCFG |= PORTCCFG_INT0;
    IE0 = 0;
    TR0 = 0;
    TH0 = (uint8_t)((65536u - REPLY_TIMEOUT_COUNTS) >> 8);
    TL0 = (uint8_t)(65536u - REPLY_TIMEOUT_COUNTS);
    TF0 = 0;
    TR0 = 1;
    EX0 = 1;
}

/* Bytes of the ring in pipe 0's buffer. They stay in the ring until the host
 * has taken the packet: a bus reset takes the buffer back without sending
 * it, and then they are armed again. */
static uint8_t armed;

/* Takes off the ring what the host took, and arms pipe 0 with what is
 * waiting. The chip sets EP2 IN's request bit when the host takes the
 * packet; a bus reset frees the buffer without it. */
static void serve_keys(void)
{
    uint16_t count, at;
    uint8_t i, n;

    if (!usb_configuration || (IN2CS & EPCS_BUSY))
        return;
    if (armed) {
        if (IN07IRQ & EP_BIT(2)) {
            ring_tail = (ring_tail + armed) & (RING_SIZE - 1);
            EA = 0;
            ring_count -= armed;
            EA = 1;
            if (inhibited)
                release();
        }
        armed = 0;
    }
    EA = 0;
    count = ring_count;
    EA = 1;
    if (!count)
        return;
    n = count > PACKET ? PACKET : (uint8_t)count;
    at = ring_tail;
    for (i = 0; i < n; ++i) {
        IN2BUF[i] = ring[at];
        at = (at + 1) & (RING_SIZE - 1);
    }
    IN07IRQ = EP_BIT(2); /* from here on, set only by this packet's going */
    armed = n;
    IN2BC = n;
}

/* ---------------------------------------------------------- the display */

/* Waits at least counts / 2 us on timer 1, keeping pipe 0 served; the
 * interrupts may only make it longer. */
static void wait_counts(uint16_t counts)
{
    start_timer1(counts);
    while (!TF1)
        serve_keys();
    TR1 = 0;
}

/* The controllers latch on E's falling edge; R/W is tied low, so the busy
 * flag cannot be read and every write waits out its execution time. */
static void lcd_nibble(uint8_t e, uint8_t rs, uint8_t nibble)
{
    uint8_t bus = (uint8_t)(nibble << 4) | rs;

    OUTB = bus;
    OUTB = bus | e;
    OUTB = bus;
}

/* A byte as two nibbles, high first, then 64 us. The controller takes 37 us
 * (41 for a character) at its typical 270 kHz, and 1.42 times as long at the
 * slowest oscillator its datasheet allows (190 kHz): 53 and 58 us. */
static void lcd_write(uint8_t e, uint8_t rs, uint8_t value)
{
    lcd_nibble(e, rs, value >> 4);
    lcd_nibble(e, rs, value & 0x0F);
    wait_counts(64 * COUNTS_PER_US);
}

/* Both controllers at once: the bus is shared and they take the same
 * sequence. Starts from either mode (power-on's 8-bit or a 4-bit one left
 * half way), as the controller's reset by instruction allows. */
static void lcd_init(void)
{
    uint8_t e = LCD_E1 | LCD_E2;

    OUTB = 0;
    OEB = LCD_PINS;
    wait_counts(20000u * COUNTS_PER_US); /* power-on: more than 15 ms */
    lcd_nibble(e, 0, 0x3);
    wait_counts(6500u * COUNTS_PER_US); /* more than 4.1 ms, 5.8 at 190 kHz */
    lcd_nibble(e, 0, 0x3);
    wait_counts(200 * COUNTS_PER_US); /* more than 100 us, 142 at 190 kHz */
    lcd_nibble(e, 0, 0x3);
    wait_counts(150 * COUNTS_PER_US);
    lcd_nibble(e, 0, 0x2); /* 4-bit bus from here */
    wait_counts(150 * COUNTS_PER_US);
    lcd_write(e, 0, 0x28); /* function set: 4-bit, two lines, 5x8 dots */
    lcd_write(e, 0, 0x08); /* display off */
    lcd_write(e, 0, 0x01); /* clear: 1.52 ms, 2.16 at 190 kHz */
    wait_counts(2500u * COUNTS_PER_US);
    lcd_write(e, 0, 0x06); /* entry mode: the address counts up, no shift */
    lcd_write(e, 0, 0x0C); /* display on, no cursor, no blink */
}

/* One line of 40: text as given, then blanks. */
static void lcd_line(uint8_t e, uint8_t address, __xdata const uint8_t* text, uint8_t length)
{
    uint8_t i;

    lcd_write(e, 0, 0x80 | address); /* set DDRAM address */
    for (i = 0; i < LCD_WIDTH; ++i)
        lcd_write(e, LCD_RS, i < length ? text[i] : ' ');
}

/* The packet being shown. */
static __xdata uint8_t message[PACKET];
/* A full packet of a track name or play time may be followed by more of
 * it, up to a short packet; only the first 40 characters show, so the rest
 * is skipped. A typed-text message is at most one packet. */
static __bit continuing;
/* Set by a bus reset or a new configuration: whatever message was under
 * way is gone. */
static volatile __bit pipe2_restarted;

static void show(uint8_t length)
{
    __xdata const uint8_t* text = message + 1;
    uint8_t field, n;

    if (pipe2_restarted) {
        pipe2_restarted = 0;
        continuing = 0;
    }
    if (continuing) {
        continuing = length == PACKET;
        return;
    }
    if (!length)
        return;
    field = message[0] - '0';
    continuing = length == PACKET && field != 2;
    n = length - 1;
    switch (field) {
    case 0:
        lcd_line(LCD_E1, 0, text, n);
        break;
    case 1:
        lcd_line(LCD_E1, LCD_LINE2, text, n);
        break;
    case 2:
        lcd_line(LCD_E2, 0, text, n);
        lcd_line(LCD_E2, LCD_LINE2, text + LCD_WIDTH, n > LCD_WIDTH ? n - LCD_WIDTH : 0);
        break;
    }
}

static void take_display(void)
{
    uint8_t i, n = OUT4BC;

    for (i = 0; i < n; ++i)
        message[i] = OUT4BUF[i];
    OUT4BC = 0; /* copied: the next packet may come while this one shows */
    show(n);
}

/* ---------------------------------------------------------------- USB */

/* Pipe 1 has no use: a write to it fails at once. */
__code const uint8_t usb_unused_out = 1 << 2;

void usb_configured(uint8_t configuration)
{
    pipe2_restarted = 1;
    if (configuration)
        OUT4BC = 0;
}

uint8_t usb_vendor_request(void)
{
    if (SETUPDAT[1] == LED_REQUEST && SETUPDAT[0] == REQUEST_VENDOR_OUT) {
        OUTA = SETUPDAT[2];
        return 0;
    }
    return USB_STALL;
}

/* Runs first thing after reset, before the C start-up clears the memory
 * (which takes milliseconds): keys wait in the keyboard until the ring can
 * take them, rather than go half-heard. */
unsigned char _sdcc_external_startup(void)
{
    /* A reset of the 8051 leaves the port registers as the firmware before
     * this one set them: PC2 may still be INT0#, out of the latch's reach. */
    PORTCCFG = 0;
    OUTC &= ~PS2_CLOCK;
    OEC |= PS2_CLOCK;
    return 0;
}

void main(void)
{
    inhibited = 1;
    OUTA = 0;
    OEA = 0xFF;

    usb_init();

    CKCON &= ~(CKCON_T0M | CKCON_T1M); /* timers 0 and 1 at clk/12 */
    TMOD = TMOD_T0_16BIT | TMOD_T1_16BIT;
    IT0 = 1; /* INT0# on the falling edge; release() gives it PC2 */
    /* Above the USB interrupt: at 16.7 kHz the data bit holds only some
     * 45 us after its edge, longer than a control request may take. The
     * time-out at the same level, so that neither cuts into the other. */
    PX0 = 1;
    PT0 = 1;
    ET0 = 1;
    lcd_init();
    release();

    for (;;) {
        if (resend_wanted && !inhibited && !ps2_tx)
            ps2_request_resend();
        serve_keys();
        /* EP4 OUT's request bit, polled: its interrupt stays off. */
        if (OUT07IRQ & EP_BIT(4)) {
            OUT07IRQ = EP_BIT(4);
            take_display();
        }
    }
}
