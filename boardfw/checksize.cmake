# cmake -DIMAGE=file.bix -DLIMIT=bytes -P checksize.cmake
# The linker's --code-size keeps code below the limit; this also catches
# anything else an image would place above it, which a download refuses.
file(SIZE "${IMAGE}" size)
if(size GREATER LIMIT)
    file(REMOVE "${IMAGE}")
    message(FATAL_ERROR "${IMAGE}: ${size} bytes, more than the ${LIMIT} a download may fill")
endif()
