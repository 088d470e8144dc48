#!/usr/bin/env bash
# Fails when the Windows program needs a DLL that Windows itself does not
# bring: it must run from the zip, copied anywhere, with nothing installed.
#   tools/check_windows_dlls.sh build-windows/kv3loader.exe
set -euo pipefail
exe="$1"
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
[ -n "$dlls" ] || { echo "check_windows_dlls: no imports found in $exe"; exit 1; }
bad=0
for dll in $dlls; do
    case "${dll,,}" in
    kernel32.dll | advapi32.dll | msvcrt.dll | user32.dll | ws2_32.dll | ntdll.dll | bcrypt.dll | shell32.dll) ;;
    *)
        echo "check_windows_dlls: $exe needs $dll, which Windows does not bring"
        bad=1
        ;;
    esac
done
[ "$bad" -eq 0 ] && echo "check_windows_dlls: $exe needs only $(echo $dlls | tr '\n' ' ')"
exit "$bad"
