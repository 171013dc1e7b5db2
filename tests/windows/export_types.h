// Pointer types of the DLL's exports as a host declares them.
#pragma once

// These signatures are applied by casting bare export addresses, so the compiler can't compare
// them with the DLL: calling convention, argument order and widths must be kept in step by hand,
// or a call passes garbage.
typedef int(__stdcall *DllMainFn)(void *, unsigned, void *);
typedef int(__stdcall *InfoFn)(const wchar_t *, int *, int *, int *);
typedef int(__stdcall *ThumbFn)(const wchar_t *, const wchar_t *, int, int);
typedef int(__stdcall *RotateFn)(const wchar_t *, int);
typedef int(__stdcall *ResizeFn)(const wchar_t *, const wchar_t *, int, int, int);
typedef int(__stdcall *CopyFn)(const wchar_t *, const wchar_t *);
typedef int(__stdcall *WriteFn)(const wchar_t *, const wchar_t *, int, int, int);
typedef int(__stdcall *ReadFn)(const wchar_t *, const wchar_t *, int, int, int, int);
typedef int(__stdcall *CreateFn)(const wchar_t *, int, int);
typedef int(__stdcall *CaptchaFn)(const wchar_t *, const wchar_t *, int, const wchar_t *);
