# The decoders with a fuzz target; each has fuzz/corpus/<name> and
# fuzz/regressions/<name>.
set(LUMETTA_FUZZ_CODECS jpeg png gif bmp ico tiff webp heif)
