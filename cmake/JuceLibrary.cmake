# JUCE is compiled once per build tree into one static library, always
# optimised and never sanitised: its objects are the same in every
# configuration, so ccache serves them across build trees.

find_package (JUCE 7.0.5 CONFIG REQUIRED)
find_package (PkgConfig REQUIRED)
pkg_check_modules (JUCE_SYSTEM_CODECS REQUIRED IMPORTED_TARGET flac vorbis vorbisenc vorbisfile ogg zlib)
pkg_check_modules (JUCE_JACK REQUIRED IMPORTED_TARGET jack)
pkg_check_modules (JUCE_ALSA REQUIRED IMPORTED_TARGET alsa)
pkg_check_modules (JUCE_FREETYPE REQUIRED IMPORTED_TARGET freetype2 fontconfig libpng libjpeg)
find_package (Threads REQUIRED)

add_library (quorvalen_juce STATIC)

target_link_libraries (quorvalen_juce
    PRIVATE
        juce::juce_core
        juce::juce_events
        juce::juce_data_structures
        juce::juce_audio_basics
        juce::juce_audio_devices
        juce::juce_audio_formats
        juce::juce_audio_processors
        juce::juce_audio_utils
        juce::juce_dsp
        juce::juce_graphics
        juce::juce_gui_basics
        juce::juce_gui_extra
    PUBLIC
        PkgConfig::JUCE_SYSTEM_CODECS
        PkgConfig::JUCE_JACK
        PkgConfig::JUCE_ALSA
        PkgConfig::JUCE_FREETYPE
        Threads::Threads
        ${CMAKE_DL_LIBS}
        rt)

target_compile_definitions (quorvalen_juce
    PUBLIC
        JUCE_WEB_BROWSER=0
        JUCE_USE_CURL=0
        JUCE_JACK=1
        JUCE_ALSA=1
        JUCE_PLUGINHOST_VST3=1
        JUCE_PLUGINHOST_LADSPA=0
        JUCE_PLUGINHOST_LV2=0
        JUCE_USE_MP3AUDIOFORMAT=1
        JUCE_USE_LAME_AUDIO_FORMAT=1
        JUCE_USE_FLAC=1
        JUCE_USE_OGGVORBIS=1
        JUCE_INCLUDE_FLAC_CODE=0
        JUCE_INCLUDE_OGGVORBIS_CODE=0
        JUCE_INCLUDE_ZLIB_CODE=0
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_MODAL_LOOPS_PERMITTED=1
        JUCE_STANDALONE_APPLICATION=0
        JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
        JUCE_CHECK_MEMORY_LEAKS=0
        JUCE_USE_XSHM=0
    INTERFACE
        $<TARGET_PROPERTY:quorvalen_juce,COMPILE_DEFINITIONS>)

target_include_directories (quorvalen_juce
    SYSTEM INTERFACE $<TARGET_PROPERTY:quorvalen_juce,INCLUDE_DIRECTORIES>)

target_compile_options (quorvalen_juce PRIVATE -O2 -g0 -w)
set_target_properties (quorvalen_juce PROPERTIES POSITION_INDEPENDENT_CODE ON)
