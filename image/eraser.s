; eraser.s - the flash eraser that the loader writes into a Kavrel-3 ECU when
; the boot monitor's own erase leaves program-flash sectors unerased.
;
; How it is used: the loader writes this program (as eraser.s19) into the
; flash through the monitor and resets the processor. The monitor finds a
; user reset vector in the pseudo-vector table at 0xEFFE and starts the
; program at 0xC000. The program erases every program-flash sector except the
; monitor's own 4 KB at global 0x7FF000-0x7FFFFF, its own two sectors last,
; and then forces a processor reset. The monitor now finds no user program
; and keeps control, and the loader wakes it up and checks the flash again.
;
; Target: MC9S12XE family (S12X CPU, FTM flash module, 1 MB program flash at
; global 0x700000-0x7FFFFF in 1 KB sectors). Assumed register map (the
; family's standard one, register block at 0x0000):
;   0x003C COPCTL   CRG: COP rate (CR2:CR0), write-once in normal modes
;   0x003F ARMCOP   CRG: 0x55/0xAA services the COP, any other value resets
;   0x0100 FCLKDIV  FTM: FDIVLD (bit 7) and the flash clock divider FDIV
;   0x0102 FCCOBIX  FTM: index of the command word seen through FCCOB
;   0x0106 FSTAT    FTM: CCIF (bit 7), ACCERR (bit 5), FPVIOL (bit 4),
;                   MGBUSY (bit 3), MGSTAT1:0 (bits 1:0)
;   0x010A FCCOB    FTM: command word (FCCOBHI:FCCOBLO)
;   0x0380 XGMCTL   XGATE module control (mask byte : control byte)
; FTM commands used (FCCOB word 0 = command << 8 | global address bits 22-16,
; word 1 = address bits 15-0, word 2 = phrase count where needed):
;   0x03 Erase Verify P-Flash Section   (3 words; MGSTAT set when not blank)
;   0x0A Erase P-Flash Sector           (2 words)
;
; Memory: CPU 0xC000-0xFFFF is the fixed flash page (global 0x7FC000-
; 0x7FFFFF); CPU 0x2000-0x3FFF is the fixed RAM (global 0x0FE000-0x0FFFFF).
; Flash cannot be read while a block of it is being erased, and this program
; erases the block it sits in, so everything from the first flash command on
; runs from RAM.
;
; The image must end at CPU 0xC31D (798 bytes); image/eraser.ld checks that.
; tools/gen_eraser.sh assembles it twice: first to get its bytes, then with
; IMAGE_CRC set to their CRC.

; ---- registers --------------------------------------------------------------
COPCTL   = 0x003C
ARMCOP   = 0x003F
FCLKDIV  = 0x0100
FCCOBIX  = 0x0102
FSTAT    = 0x0106
FCCOB    = 0x010A
XGMCTL   = 0x0380

FDIVLD   = 0x80             ; FCLKDIV: divider has been written since reset
CCIF     = 0x80             ; FSTAT: no command running; write 1 to launch
ACCERR   = 0x20             ; FSTAT: command refused (bad address/sequence)
FPVIOL   = 0x10             ; FSTAT: command hit protected flash
MGSTAT   = 0x03             ; FSTAT: command ran but found/left an error

CMD_ERASE_VERIFY_SECTION = 0x03
CMD_ERASE_SECTOR         = 0x0A

; ---- choices ----------------------------------------------------------------
; The FTM needs a 0.8-1.05 MHz flash clock, FCLK = OSCCLK / (FDIV + 1). The
; monitor sets the divider for the board's crystal before it starts a user
; program; only if it has not (FDIVLD clear) is the board's 8 MHz crystal
; assumed: 8 MHz / 8 = 1 MHz.
FDIV_8MHZ       = 0x07
COP_FASTEST     = 0x01      ; CR2:CR0 = 001: COP on, 2^14 OSCCLK period
RESET_VECTOR    = 0xFFFE    ; the monitor's hardware reset vector
MONITOR_LOW     = 0xF000    ; 0x7FF000-0x7FFFFF belongs to the monitor; it
                            ; also holds the flash configuration field
                            ; (0x7FFF00-0x7FFF0F), whose erasure would secure
                            ; the part
SECTOR_SIZE     = 0x0400
PHRASES_PER_SECTOR = SECTOR_SIZE / 8
ERASE_TRIES     = 3         ; an erase that does not verify blank is retried
RAM_BASE        = 0x2000
STACK_TOP       = 0x4000
CRC_INIT        = 0xFFFF    ; CRC-16, polynomial 0x1021, MSB first

        .ifndef IMAGE_CRC
        .set IMAGE_CRC, 0   ; first pass of tools/gen_eraser.sh
        .endif

; One erase-plan entry: a run of consecutive sectors.
        .macro plan_entry first, sectors
        .word \sectors
        .byte (\first >> 16) & 0x7F
        .word \first & 0xFFFF
        .endm

        .sect .text
        .globl start
; ---- start-up, from the reset vector ----------------------------------------
start:
        sei                         ; nothing may interrupt the erase; XIRQ
                                    ; stays masked from reset unless the
                                    ; monitor unmasked it (then its pseudo
                                    ; vector restarts us, see below)
        lds   #STACK_TOP
        bsr   service_cop
        movw  #0x8000, XGMCTL       ; stop XGATE, should the monitor have
                                    ; started it: its code must not run from
                                    ; flash we are erasing
        brset FCLKDIV, #FDIVLD, 1f  ; keep the monitor's divider if it set one
        movb  #FDIV_8MHZ, FCLKDIV
1:
; The loader reports a block it failed to write and goes on with the next, so
; this program can find itself in flash with holes in it (0xFF bytes). Run a
; CRC over the whole image before trusting it, above all its erase plan.
        ldd   #CRC_INIT
        ldy   #crc_table
        movw  #image_crc, 2,-sp     ; end of the first span
        ldx   #start
        bsr   crc_span
        movw  #vectors_end, 0,sp
        ldx   #vectors
        bsr   crc_span
        leas  2,sp
; Copy the RAM part (erase loop, flash commands, restart, plan). D keeps the
; CRC through the copy; MOVW does not touch it.
        ldx   #ram_code
        ldy   #RAM_BASE
2:      movw  2,x+, 2,y+
        cpx   #ram_code_end
        blo   2b
        cpd   image_crc
        beq   3f
; A damaged image cannot trust its plan (a hole there reads as 65535 sectors
; from 0x7FFC00), so it erases only its own two sectors, named in its code and
; not read from the plan: the monitor then keeps control after the reset,
; instead of running this image again and again, and the loader finds the
; flash still not blank and says so.
        jmp   RAM_BASE + (erase_own - ram_code)
3:      ldx   #RAM_BASE + (plan - ram_code)
        jmp   RAM_BASE + (erase_plan - ram_code)

; CRC-16 of the bytes from X up to (not including) the address at 2,SP.
; In: D = CRC so far, Y = crc_table. Out: D = CRC, X = end. Runs from flash.
crc_span:
        bsr   service_cop
        eora  1,x+                  ; A = table index (CRC high ^ byte)
        pshb                        ; CRC low byte becomes the high byte
        tab
        clra
        lsld                        ; 2 bytes per table entry
        ldd   d,y
        eora  1,sp+
        cpx   2,sp
        bne   crc_span
        rts

; ---- RAM part: copied to RAM_BASE and run from there ------------------------
; Position-independent (only relative branches and calls inside it), so that
; its flash copy serves too: start-up and crc_span call service_cop there,
; and `restart` there is the handler of unexpected vectors.
ram_code:
; Forces a processor reset through the COP: switch it on at its fastest rate
; and write a wrong key to ARMCOP, which resets at once. The monitor's flash
; options may already have written the write-once COPCTL; if the COP is
; locked off, nothing resets us, so after some 50 ms the monitor is entered
; through its reset vector as a reset would.
restart:
        sei
        movb  #COP_FASTEST, COPCTL
        movb  #0x00, ARMCOP
        ldy   #0
1:      dbne  y, 1b
        ldx   RESET_VECTOR
        jmp   0,x

; Services the COP watchdog, in case the monitor's flash options start it
; from reset: a sector erase takes far longer than its shortest period. (The
; window mode, which would punish an early service, is assumed off.)
service_cop:
        movb  #0x55, ARMCOP
        movb  #0xAA, ARMCOP
        rts

; Walks the erase plan from the entry at X, then erases the program's own
; sectors.
erase_plan:
        ldy   0,x                   ; sectors in this entry, 0 ends the plan
        beq   erase_own
        ldab  2,x                   ; global address bits 22-16
        pshx
        ldx   3,x                   ; global address bits 15-0
1:      bsr   erase_sector
        cpx   #0x10000 - SECTOR_SIZE
        bne   2f
        incb                        ; the next sector starts a new 64 KB
2:      leax  SECTOR_SIZE, x
        dbne  y, 1b
        pulx
        leax  5, x
        bra   erase_plan

; Erases the sector at global address B:X unless it is blank already (an
; erase costs some 20 ms a sector, a blank check far less, and most of the
; flash is blank after the monitor's own erase). Keeps B, X and Y.
erase_sector:
        cmpb  #0x7F                 ; whatever the plan says, the monitor's
        bhi   9f                    ; sectors are never touched (the FTM
        blo   1f                    ; ignores address bit 23, so a page
        cpx   #MONITOR_LOW          ; byte above 0x7F is refused too)
        bhs   9f
1:      ldaa  #CMD_ERASE_VERIFY_SECTION
        bsr   flash_command
        beq   9f
        movb  #ERASE_TRIES, 1,-sp
2:      ldaa  #CMD_ERASE_SECTOR
        bsr   flash_command
        bita  #ACCERR | FPVIOL      ; refused: a retry would be refused too
        bne   3f
        ldaa  #CMD_ERASE_VERIFY_SECTION
        bsr   flash_command
        beq   3f
        dec   0,sp
        bne   2b
3:      leas  1,sp                  ; a sector that stays unerased is left:
9:      rts                         ; the loader's check will report it

; Runs FTM command A on global address B:X and waits for it to finish.
; Returns A = ACCERR/FPVIOL/MGSTAT bits of FSTAT, Z set when all clear.
; Keeps B, X and Y.
flash_command:
1:      brclr FSTAT, #CCIF, 1b      ; no command may be running
        movb  #ACCERR | FPVIOL, FSTAT   ; clear the last command's errors;
                                    ; a launch with them set is refused
        clr   FCCOBIX
        std   FCCOB                 ; word 0: command, address bits 22-16
        inc   FCCOBIX
        stx   FCCOB                 ; word 1: address bits 15-0
        cmpa  #CMD_ERASE_VERIFY_SECTION
        bne   2f
        inc   FCCOBIX               ; the index must end on the command's
        movw  #PHRASES_PER_SECTOR, FCCOB   ; last word, or ACCERR
2:      movb  #CCIF, FSTAT          ; launch
3:      bsr   service_cop
        brclr FSTAT, #CCIF, 3b
        ldaa  FSTAT
        anda  #ACCERR | FPVIOL | MGSTAT
        rts

; Erases this program's own sectors, the vector sector first: once it is gone
; the monitor no longer starts this program, so a power loss after that point
; leaves a working monitor and never a reset vector that points into an
; erased program. Ends in `restart`.
erase_own:
        ldab  #0x7F
        ldx   #0xEC00               ; the pseudo-vector table's sector
        bsr   erase_sector
        ldx   #0xC000               ; this program's code
        bsr   erase_sector
        lbra  restart               ; too far for BRA, which the assembler
                                    ; would turn into a JMP into flash

; The erase plan: every program-flash sector outside the monitor's area but
; this program's own two, which `erase_own` erases after it.
plan:
        plan_entry 0x700000, 1008   ; 0x700000-0x7FBFFF
        plan_entry 0x7FC400, 10     ; 0x7FC400-0x7FEBFF, up to the vectors
        .word 0
        .balign 2                   ; the copy loop moves whole words
ram_code_end:

; ---- CRC-16 table (0x1021, MSB first), built by the assembler ---------------
; Table-driven because the image has room for the table: the check then takes
; about 10 ms at the 4 MHz bus clock of reset, a bitwise one several times
; that.
crc_table:
        .set crc_i, 0
        .rept 256
        .set crc_c, crc_i << 8
        .rept 8
        .set crc_c, ((crc_c << 1) ^ (((crc_c >> 15) & 1) * 0x1021)) & 0xFFFF
        .endr
        .word crc_c
        .set crc_i, crc_i + 1
        .endr

; The few bytes left before the CRC word at the end of the 798-byte image are
; unused. They are filled with 0xFF, the erased state, so writing them
; changes no flash bits.
        .org  0x31C, 0xFF
image_crc:
        .word IMAGE_CRC             ; CRC of 0xC000-0xC31B and 0xEF10-0xEFFF

; ---- pseudo-vector table, CPU 0xEF10-0xEFFF (global 0x7FEF10) ---------------
; The monitor owns the hardware vectors at 0xFF10-0xFFFF and passes each one
; on to the same offset 0x1000 lower (or points IVBR here). Resets start this
; program; every other vector (spurious, interrupts, XIRQ, SWI, unimplemented
; opcode) means something went wrong, and goes to `restart` in flash: a clean
; COP reset, after which the monitor runs this program again while its
; vectors exist.
        .sect .vectors
vectors:
        .rept (0xEFFA - 0xEF10) / 2
        .word restart
        .endr
        .word start                 ; 0xEFFA COP watchdog reset
        .word start                 ; 0xEFFC clock monitor reset
        .word start                 ; 0xEFFE power-on / external reset
vectors_end:
