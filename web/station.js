// Placeholder page script: the station's pages are data files served from web/.
document.documentElement.dataset.ready = "1";
