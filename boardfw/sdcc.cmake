# expbord_add_firmware(NAME SOURCES...)
#
# Builds an 8051 image for the board's AN21xx with SDCC, linked with the USB
# framework (usb.c and its jump table), into bin/NAME.hex (Intel HEX) and
# bin/NAME.bix (raw memory from address 0), as part of `all`. The first
# source holds main(): SDCC links it first. Target: firmware_NAME.
#
# Without SDCC (only the set-up installs it) the images are not built and the
# tests that run them skip.
find_program(EXPBORD_SDCC sdcc)
find_program(EXPBORD_SDAS8051 sdas8051)
find_program(EXPBORD_PACKIHX packihx)
find_program(EXPBORD_MAKEBIN makebin)
if(EXPBORD_SDCC AND EXPBORD_SDAS8051 AND EXPBORD_PACKIHX AND EXPBORD_MAKEBIN)
    set(EXPBORD_HAVE_SDCC TRUE CACHE INTERNAL "")
else()
    set(EXPBORD_HAVE_SDCC FALSE CACHE INTERNAL "")
    message(STATUS "SDCC (sdcc, sdas8051, packihx, makebin) not found: "
                   "the 8051 firmware images are not built")
endif()

function(expbord_add_firmware name)
    if(NOT EXPBORD_HAVE_SDCC)
        return()
    endif()
    # The AN2131's 8 KB of RAM for code and data end at 1B3Fh: above them are
    # the endpoint buffers and reserved space up to the registers. A download
    # fills 0000h..1B3Fh (6976 bytes); of that, code and constants take
    # 0000h..13FFh and variables 1400h..1B3Fh (1856 bytes), which an image
    # need not carry. The linker map is checked against both. --nooverlay:
    # the framework's hooks run in the USB interrupt, and overlaid locals
    # would be shared with the main loop's.
    set(limit 6976)
    set(code_end 1400)
    set(ram_end 1B40)
    set(flags -mmcs51 --std-sdcc11 --Werror --nooverlay --opt-code-size)
    set(link_flags --code-size 0x${code_end} --xram-loc 0x${code_end} --xram-size 0x0740
                   --iram-size 0x100)
    # Read at the call, which may come from another folder.
    set(fwdir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})

    set(sources ${ARGN})
    if(NOT sources)
        message(FATAL_ERROR "expbord_add_firmware(${name}): no sources")
    endif()
    list(APPEND sources ${fwdir}/usb.c ${fwdir}/usbvectors.asm)

    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.firmware)
    file(MAKE_DIRECTORY ${work})
    # SDCC's dependency output names the object without its folder, which
    # Ninja refuses; every header of the framework and of the image's
    # folders is a dependency instead.
    set(headers "")
    foreach(source ${sources})
        get_filename_component(abs ${source} ABSOLUTE)
        get_filename_component(dir ${abs} DIRECTORY)
        file(GLOB dir_headers CONFIGURE_DEPENDS ${dir}/*.h)
        list(APPEND headers ${dir_headers})
    endforeach()
    # The facts the firmware shares with the host side (IDs, the LED request).
    set(facts ${fwdir}/../expbordlib/facts)
    file(GLOB fact_headers CONFIGURE_DEPENDS ${facts}/*.h)
    list(APPEND headers ${fact_headers})
    list(REMOVE_DUPLICATES headers)

    set(objects "")
    foreach(source ${sources})
        get_filename_component(abs ${source} ABSOLUTE)
        get_filename_component(base ${abs} NAME_WE)
        get_filename_component(ext ${abs} LAST_EXT)
        set(object ${work}/${base}.rel)
        if(object IN_LIST objects)
            message(FATAL_ERROR "expbord_add_firmware(${name}): two sources named ${base}")
        endif()
        if(ext STREQUAL ".asm")
            add_custom_command(OUTPUT ${object}
                COMMAND ${EXPBORD_SDAS8051} -plosgff ${object} ${abs}
                DEPENDS ${abs}
                COMMENT "Assembling 8051 ${base}.asm for ${name}"
                VERBATIM)
        else()
            add_custom_command(OUTPUT ${object}
                COMMAND ${EXPBORD_SDCC} ${flags} -I${fwdir} -I${facts}
                        -c ${abs} -o ${object}
                DEPENDS ${abs} ${headers}
                WORKING_DIRECTORY ${work}
                COMMENT "Compiling 8051 ${base}.c for ${name}"
                VERBATIM)
        endif()
        list(APPEND objects ${object})
    endforeach()

    set(ihx ${work}/${name}.ihx)
    set(hex ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name}.hex)
    set(bix ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name}.bix)
    add_custom_command(OUTPUT ${ihx}
        COMMAND ${EXPBORD_SDCC} ${flags} ${link_flags} -o ${ihx}
                ${objects}
        COMMAND ${CMAKE_COMMAND} -DMAP=${work}/${name}.map -DCODE_END=${code_end}
                -DRAM_END=${ram_end} -DREFUSED=${ihx} -P ${fwdir}/checkmap.cmake
        DEPENDS ${objects} ${fwdir}/checkmap.cmake
        WORKING_DIRECTORY ${work}
        COMMENT "Linking 8051 image ${name}"
        VERBATIM)
    add_custom_command(OUTPUT ${hex} ${bix}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
        COMMAND sh -c "\"$0\" \"$1\" > \"$2\"" ${EXPBORD_PACKIHX} ${ihx} ${hex}
        COMMAND ${EXPBORD_MAKEBIN} -p ${ihx} ${bix}
        COMMAND ${CMAKE_COMMAND} -DIMAGE=${bix} -DLIMIT=${limit}
                -P ${fwdir}/checksize.cmake
        DEPENDS ${ihx} ${fwdir}/checksize.cmake
        COMMENT "Writing ${name}.hex and ${name}.bix"
        VERBATIM)
    add_custom_target(firmware_${name} ALL DEPENDS ${hex} ${bix})
endfunction()
