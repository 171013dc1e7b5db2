// Pointer types of the DLL's exports, as lumetta.h declares them.
#pragma once

#include "lumetta.h"

typedef decltype(&::DllMain) DllMainFn;
typedef decltype(&::GetImageInfo) InfoFn;
typedef decltype(&::CreateThumbnail) ThumbFn;
typedef decltype(&::RotateImage) RotateFn;
typedef decltype(&::ResizeImage) ResizeFn;
typedef decltype(&::CopyImageEx) CopyFn;
typedef decltype(&::WriteImage) WriteFn;
typedef decltype(&::ReadImage) ReadFn;
typedef decltype(&::CreateImage) CreateFn;
typedef decltype(&::GetCaptchaImage) CaptchaFn;
