// Placeholder: the phone page's service worker is not part of this build.
