/* GNU ld (i386pe) script for a PEIM image: the code section right after the
   headers, and no import directory. Sections not named here are kept as
   orphans, so an unexpected data section shows up in the image tests rather
   than vanishing. */
SECTIONS
{
  . = SIZEOF_HEADERS;
  . = ALIGN(__section_alignment__);
  .text __image_base__ + ( __section_alignment__ < 0x1000 ? . : __section_alignment__ ) :
  {
    *(.text) *(.text.*) *(.text$*)
  }
  /DISCARD/ : { *(.idata*) *(.comment) *(.note*) }
}
