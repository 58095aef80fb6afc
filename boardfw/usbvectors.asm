; INT2's jump table. With autovectoring on (USBBAV.AVEN) the chip puts the
; pending USB source's IVEC (00h, 04h, ... 54h) into the low byte of the
; LJMP at 0043h, so the table must start a 256-byte page: 0100h, which the
; linker keeps free of other code. An entry is an LJMP padded to 4 bytes.
	.module	usbvectors
	.globl	_usb_jump_table
	.globl	_usb_isr_sudav
	.globl	_usb_isr_reset
	.globl	_usb_isr_ep0_in
	.globl	_usb_isr_spare

	.area	USBJUMP (ABS,CODE)
	.org	0x0100
_usb_jump_table:
	ljmp	_usb_isr_sudav	; 00h SUDAV
	.db	0
	ljmp	_usb_isr_spare	; 04h SOF
	.db	0
	ljmp	_usb_isr_spare	; 08h SUTOK
	.db	0
	ljmp	_usb_isr_spare	; 0Ch SUSPEND
	.db	0
	ljmp	_usb_isr_reset	; 10h USBRESET
	.db	0
	ljmp	_usb_isr_spare	; 14h (none)
	.db	0
	ljmp	_usb_isr_ep0_in	; 18h EP0 IN
	.db	0
	ljmp	_usb_isr_spare	; 1Ch EP0 OUT
	.db	0
	ljmp	_usb_isr_spare	; 20h EP1 IN
	.db	0
	ljmp	_usb_isr_spare	; 24h EP1 OUT
	.db	0
	ljmp	_usb_isr_spare	; 28h EP2 IN
	.db	0
	ljmp	_usb_isr_spare	; 2Ch EP2 OUT
	.db	0
	ljmp	_usb_isr_spare	; 30h EP3 IN
	.db	0
	ljmp	_usb_isr_spare	; 34h EP3 OUT
	.db	0
	ljmp	_usb_isr_spare	; 38h EP4 IN
	.db	0
	ljmp	_usb_isr_spare	; 3Ch EP4 OUT
	.db	0
	ljmp	_usb_isr_spare	; 40h EP5 IN
	.db	0
	ljmp	_usb_isr_spare	; 44h EP5 OUT
	.db	0
	ljmp	_usb_isr_spare	; 48h EP6 IN
	.db	0
	ljmp	_usb_isr_spare	; 4Ch EP6 OUT
	.db	0
	ljmp	_usb_isr_spare	; 50h EP7 IN
	.db	0
	ljmp	_usb_isr_spare	; 54h EP7 OUT
	.db	0
