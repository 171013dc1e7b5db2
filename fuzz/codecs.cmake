# The decoders with a fuzz target; each has fuzz/corpus/<name> and
# fuzz/regressions/<name>.
set(LUMETTA_FUZZ_CODECS jpeg png gif bmp ico tiff webp heif jxl)

# The exported functions with a fuzz target (export_fuzzer.cpp); each has
# fuzz/regressions/<name>. Their seeds are shared: fuzz/corpus/exports holds
# one file of every format with eight argument bytes appended, and
# fuzz/corpus/WriteImage pairs of them for the base and the overlay.
set(LUMETTA_FUZZ_EXPORTS GetImageInfo CreateThumbnail RotateImage ResizeImage CopyImageEx WriteImage ReadImage
    CreateImage GetCaptchaImage)
