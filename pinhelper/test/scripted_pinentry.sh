#!/usr/bin/env bash
# A pinentry for the tests. It speaks Assuan on its standard input and
# output, appends every command it receives to $VO_PINENTRY_LOG, and
# answers GETPIN and MESSAGE with the first line of $VO_PINENTRY_ANSWERS,
# which it then removes:
#   pin <data>  the PIN, escaped as pinentry sends it ("%25" for '%')
#   cancel      the user cancelled
#   fail        no way to ask (as pinentry without a display or terminal)
#   ok          the message was seen
# Like an older pinentry, it does not know the lc-ctype option. With
# $VO_PINENTRY_LOOK set, it also logs "SEEN" and the names in that directory
# when it is asked for the PIN.
set -u
log=${VO_PINENTRY_LOG:?}
answers=${VO_PINENTRY_ANSWERS:?}

next_answer() {
  local first
  first=$(head -n 1 "$answers")
  sed -i '1d' "$answers"
  printf '%s' "$first"
}

echo "OK Pleased to meet you"
while IFS= read -r line; do
  printf '%s\n' "$line" >>"$log"
  case "$line" in
    GETPIN | MESSAGE)
      if [ -n "${VO_PINENTRY_LOOK:-}" ]; then
        echo "SEEN" $(ls -A "$VO_PINENTRY_LOOK") >>"$log"
      fi
      answer=$(next_answer)
      case "$answer" in
        "pin "*)
          echo "# the PIN follows"
          echo "S PIN_ENTERED"
          echo "D ${answer#pin }"
          echo "OK"
          ;;
        cancel) echo "ERR 83886179 Operation cancelled <Pinentry>" ;;
        ok) echo "OK" ;;
        *) echo "ERR 83918950 Inappropriate ioctl for device <Pinentry>" ;;
      esac
      ;;
    BYE)
      echo "OK closing connection"
      exit 0
      ;;
    "OPTION lc-ctype="*) echo "ERR 83886254 Unknown option <Pinentry>" ;;
    *) echo "OK" ;;
  esac
done
