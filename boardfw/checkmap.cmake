# cmake -DMAP=file.map -DCODE_END=hex -DRAM_END=hex [-DREFUSED=file] -P checkmap.cmake
#
# Checks an image's memory layout from the linker's map: code and constants
# end at or below CODE_END, and every variable in external RAM lies between
# the code's end and RAM_END. The AN2131's 8 KB hold the endpoint buffers and
# reserved space from 1B40h up, so a variable there would overlay them; the
# linker's own limits do not catch an --xram-loc set too high. A refused
# layout removes REFUSED (the linked image), so that no later step uses it.
foreach(var MAP CODE_END RAM_END)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "checkmap.cmake: ${var} not given")
    endif()
endforeach()
math(EXPR code_limit "0x${CODE_END}")
math(EXPR ram_limit "0x${RAM_END}")

file(STRINGS "${MAP}" areas
     REGEX "^[A-Z_0-9]+ +[0-9A-F]+ +[0-9A-F]+ = +[0-9]+\\. bytes \\([A-Z,]+\\)")
if(NOT areas)
    message(FATAL_ERROR "${MAP}: no memory areas in the map")
endif()

set(code_end 0)
set(xdata "")
foreach(line ${areas})
    string(REGEX MATCH "^([A-Z_0-9]+) +([0-9A-F]+) +([0-9A-F]+) = +[0-9]+\\. bytes \\(([A-Z,]+)\\)"
           _ "${line}")
    set(name ${CMAKE_MATCH_1})
    math(EXPR start "0x${CMAKE_MATCH_2}")
    math(EXPR size "0x${CMAKE_MATCH_3}")
    set(attributes ${CMAKE_MATCH_4})
    if(size EQUAL 0)
        continue()
    endif()
    math(EXPR end "${start} + ${size}")
    math(EXPR last "${end} - 1" OUTPUT_FORMAT HEXADECIMAL)
    if(attributes MATCHES "CODE")
        if(end GREATER code_end)
            set(code_end ${end})
        endif()
    elseif(attributes MATCHES "XDATA")
        list(APPEND xdata "${name}:${start}:${end}:${last}")
    endif()
endforeach()

set(errors "")
if(code_end GREATER code_limit)
    math(EXPR shown "${code_end} - 1" OUTPUT_FORMAT HEXADECIMAL)
    string(APPEND errors "\n  code and constants reach ${shown}, past 0x${CODE_END} - 1")
endif()
foreach(area ${xdata})
    string(REPLACE ":" ";" fields "${area}")
    list(GET fields 0 name)
    list(GET fields 1 start)
    list(GET fields 2 end)
    list(GET fields 3 last)
    math(EXPR first "${start}" OUTPUT_FORMAT HEXADECIMAL)
    if(end GREATER ram_limit)
        string(APPEND errors "\n  variables ${name} at ${first}..${last} reach past the chip's "
                             "RAM for them (up to 0x${RAM_END} - 1)")
    endif()
    if(start LESS code_end)
        string(APPEND errors "\n  variables ${name} at ${first}..${last} overlap the code")
    endif()
endforeach()
if(errors)
    if(DEFINED REFUSED)
        file(REMOVE "${REFUSED}")
    endif()
    message(FATAL_ERROR "${MAP}: memory layout refused:${errors}")
endif()
