# How every Windows program of this project is built: wide GUI entry, statically linked
# (no toolchain DLL), small, and byte-for-byte reproducible.
if(WIN32)
  add_compile_options(-fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
                      -ffunction-sections -fdata-sections
                      -ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
endif()

function(tovik_windows_program target)
  target_link_options(${target} PRIVATE
    -municode -static -s
    -Wl,--gc-sections -Wl,--no-insert-timestamp
    -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat)
endfunction()
