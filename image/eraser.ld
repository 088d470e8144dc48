/* Places the eraser (image/eraser.s). VMA is the CPU address the program
   runs at; LMA is the global flash address, which the S-records carry. */
OUTPUT_FORMAT("elf32-m68hc12")
OUTPUT_ARCH(m68hc12)
ENTRY(start)

MEMORY
{
  code    (rx) : ORIGIN = 0xC000, LENGTH = 0x31E
  vectors (r)  : ORIGIN = 0xEF10, LENGTH = 0xF0
}

SECTIONS
{
  .text    0xC000 : AT(0x7FC000) { *(.text) } > code
  .vectors 0xEF10 : AT(0x7FEF10) { *(.vectors) } > vectors
  /DISCARD/ : { *(.data) *(.bss) *(.comment) }
}

ASSERT(SIZEOF(.text) == 0x31E, "the eraser code must be exactly 798 bytes")
ASSERT(SIZEOF(.vectors) == 0xF0, "the pseudo-vector table must be exactly 240 bytes")
