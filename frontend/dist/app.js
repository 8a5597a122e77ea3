// Shows the address this page was served from (seeing it filled in means module scripts
// load) and lets the sun turn slowly.
const address = document.getElementById('address');
address.textContent = `${location.origin}/`;
address.href = '/';
document.documentElement.classList.add('ready');
