# The line icons the page draws, served as sdk/icons/<name>.svg. They are copied at build time from the pinned
# lucide-static package (deps/package.json), never kept in ui/. Read by host/CMakeLists.txt (to check them and to
# rebuild the embedded tree when one changes) and by embed_ui.cmake (to embed them).
set(CUVARA_ICONS
  blend book-open code columns-2 copy cpu delete dice-5 dot download edit eject engine flask-conical folder-open form gauge
  gpu grape hard-drive-download house import info inspect list message-circle mouse pen pencil play plus radio
  refresh-cw rotate-ccw sandwich save search section send settings sliders-horizontal sparkles square store table tag text
  timer trash-2 trophy upload user weight wine x zap)

# Names the page uses that Lucide keeps only as deprecated aliases (they may vanish in a later release): each is
# drawn from the icon the alias stands for. One row per name: page name=Lucide name.
set(CUVARA_ICON_DRAWINGS
  edit=square-pen
  inspect=square-mouse-pointer
  text=text-align-start
  trash-2=trash)

# cuvara_icon_files(<lucide-static folder> <out>): "name=file" for every icon, the file being the package's SVG
# that draws it. Stops the build with a clear message when the package lacks one.
function(cuvara_icon_files lucide out)
  set(files "")
  foreach(name IN LISTS CUVARA_ICONS)
    set(drawing "${name}")
    foreach(row IN LISTS CUVARA_ICON_DRAWINGS)
      if(row MATCHES "^${name}=(.+)$")
        set(drawing "${CMAKE_MATCH_1}")
      endif()
    endforeach()
    set(file "${lucide}/icons/${drawing}.svg")
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "icon \"${name}\": ${file} does not exist. The icons come from the npm package "
                          "lucide-static (deps/package.json); run deps/install.sh, or map the name to another "
                          "Lucide drawing in host/ui_icons.cmake.")
    endif()
    list(APPEND files "${name}=${file}")
  endforeach()
  if(NOT EXISTS "${lucide}/LICENSE")
    message(FATAL_ERROR "${lucide}/LICENSE does not exist: the lucide-static package is missing or incomplete; "
                        "run deps/install.sh.")
  endif()
  set(${out} "${files}" PARENT_SCOPE)
endfunction()
