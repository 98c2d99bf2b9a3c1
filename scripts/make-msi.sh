#!/usr/bin/env bash
# Builds a Windows Installer package of one architecture's folder with wixl (msitools), for
# the tools fleets push software with (Group Policy, Intune, Configuration Manager):
#   msiexec /i Tarpelo-<versão>-x64.msi /qn SERVER=… PORT=… DATABASE=… USER=… PASSWORD=… SSLMODE=…
# It installs every file of the folder into C:\Tarpelo (INSTALLDIR changes it). The connection
# properties go to a new Tarpelo.ini through the installed Tarpelo.exe /configurar, which
# never touches an existing one; PASSWORD is hidden (never in the installer's log, nor is the
# command line that carries it). An upgrade replaces the programs and keeps Tarpelo.ini,
# Tarpelo.log and Update\, which the package never installed; an uninstall leaves them too.
# Usage: make-msi.sh <folder> <version> <x64|x86> <out.msi>
set -euo pipefail
folder=$1 version=$2 arch=$3 out=$4
case $arch in x64) win64=yes ;; x86) win64=no ;; *) echo "make-msi: arch is x64 or x86" >&2; exit 1 ;; esac
command -v wixl >/dev/null || { echo "make-msi: wixl is missing (Debian package wixl)" >&2; exit 1; }

# Fixed per architecture: every version upgrades the one before. The product code changes
# with the version, as a major upgrade wants.
uuid() { python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.UUID("6f1c2a52-5b7e-4d0c-9a53-0c1e7d2b8a41"), sys.argv[1])).upper())' "$1"; }
upgrade=$(uuid "upgrade-$arch")
product=$(uuid "product-$arch-$version")
component=$(uuid "programs-$arch")

xml_escape() { sed 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g; s/"/\&quot;/g'; }

# wixl takes sources relative to the .wxs file: it is written beside links to the files.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
files=""
for f in "$folder"/*; do
  name=$(basename "$f")
  ln -s "$(readlink -f "$f")" "$work/$name"
  id=$(echo "$name" | tr -c 'A-Za-z0-9\n' '_')
  [ "$name" = Tarpelo.exe ] && id=TarpeloExe
  files+="            <File Id=\"$id\" Name=\"$(echo "$name" | xml_escape)\" Source=\"$(echo "$name" | xml_escape)\""
  [ "$name" = Tarpelo.exe ] && files+=' KeyPath="yes"'
  files+="/>"$'\n'
done
[ -f "$folder/Tarpelo.exe" ] || { echo "make-msi: $folder has no Tarpelo.exe" >&2; exit 1; }

wxs=$work/Tarpelo.wxs
# Each value is one argument of its own; an empty one is taken as not given.
command='/configurar &quot;/servidor:[SERVER]&quot; &quot;/porta:[PORT]&quot; &quot;/banco:[TARPELODATABASE]&quot; &quot;/usuario:[USER]&quot; &quot;/senha:[PASSWORD]&quot; &quot;/sslmode:[SSLMODE]&quot;'
cat >"$wxs" <<WXS
<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="$product" Name="Tarpelo" Language="1046" Codepage="1252" Version="$version"
           Manufacturer="Tarpelo" UpgradeCode="$upgrade">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perMachine" SummaryCodepage="1252"
             Description="Tarpelo $version" Comments="Atualiza o banco de dados PostgreSQL da loja"/>
    <Media Id="1" Cabinet="tarpelo.cab" EmbedCab="yes"/>
    <MajorUpgrade DowngradeErrorMessage="Uma versão mais nova do Tarpelo já está instalada."/>

    <!-- The password is never written to the installer's log. -->
    <Property Id="MsiHiddenProperties" Value="PASSWORD"/>

    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="WindowsVolume">
        <Directory Id="INSTALLDIR" Name="Tarpelo">
          <Component Id="Programs" Guid="$component" Win64="$win64">
$files          </Component>
        </Directory>
      </Directory>
    </Directory>

    <Feature Id="Tarpelo" Level="1">
      <ComponentRef Id="Programs"/>
    </Feature>

    <!-- DATABASE is also Windows Installer's own property: when the command line does not
         give it, it holds the package's path, which is no database name. -->
    <CustomAction Id="TakeDatabaseName" Property="TARPELODATABASE" Value="[DATABASE]"/>
    <CustomAction Id="WriteSettings" FileKey="TarpeloExe" ExeCommand="$command"
                  Execute="deferred" Impersonate="no" Return="check" HideTarget="yes"/>
    <!-- Once the programs are installed and the settings written, the password is forgotten,
         so the list of properties that ends the installer's log does not carry it. -->
    <CustomAction Id="ForgetPassword" Property="PASSWORD" Value="-"/>
    <InstallExecuteSequence>
      <Custom Action="TakeDatabaseName" Before="InstallFiles">NOT REMOVE AND NOT (DATABASE &gt;&lt; "\")</Custom>
      <Custom Action="WriteSettings" After="InstallFiles">NOT REMOVE AND (SERVER OR PORT OR TARPELODATABASE OR USER OR PASSWORD OR SSLMODE)</Custom>
      <Custom Action="ForgetPassword" After="InstallFinalize">PASSWORD</Custom>
    </InstallExecuteSequence>
  </Product>
</Wix>
WXS
# The architecture comes from -a.
out=$(readlink -f "$out")
part=$work/Tarpelo.msi
(cd "$work" && wixl -a "$arch" -o "$part" Tarpelo.wxs)
# What wixl does not write: the custom action's command line kept out of the log
# (msidbCustomActionTypeHideTarget, 8192), and the connection's properties passed from the
# client to the installing service (SecureCustomProperties, which wixl fills for itself).
# wixl places actions chained to one another after every standard one: placed here as meant.
sequence() { msibuild "$part" -q "UPDATE \`InstallExecuteSequence\` SET \`Sequence\` = $2 WHERE \`Action\` = '$1'"; }
sequence TakeDatabaseName 3990
sequence WriteSettings 4001
sequence ForgetPassword 6700
# After the new version is in place: files both versions hold are never removed in between.
sequence RemoveExistingProducts 6601
type=$(msiinfo export "$part" CustomAction | awk -F'\t' '$1 == "WriteSettings" {print $2}')
msibuild "$part" -q "UPDATE \`CustomAction\` SET \`Type\` = $((type | 8192)) WHERE \`Action\` = 'WriteSettings'"
secure=$(msiinfo export "$part" Property | awk -F'\t' '$1 == "SecureCustomProperties" {print $2}')
msibuild "$part" -q "UPDATE \`Property\` SET \`Value\` = '${secure:+$secure;}SERVER;PORT;DATABASE;USER;PASSWORD;SSLMODE;INSTALLDIR' WHERE \`Property\` = 'SecureCustomProperties'"
[ "$(msiinfo export "$part" CustomAction | awk -F'\t' '$1 == "WriteSettings" {print $2}')" = 11282 ] ||
  { echo "make-msi: the custom action's type was not set" >&2; exit 1; }
mv "$part" "$out"
